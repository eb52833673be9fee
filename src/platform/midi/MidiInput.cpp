// MIDI input: the ALSA sequencer over RtMidi, JACK MIDI on the program's one
// JACK client (platform/jack/JackClient.h).
//
// Devices: the output ports of the ALSA sequencer, then the MIDI output ports
// of JACK, read once when the object is made. Each keeps the name it was
// listed under (to find the port again when opening; ALSA names carry the
// client and port numbers of this boot, which identify the port exactly; JACK
// names are the full "client:port") and a product name without those numbers
// (MidiDecode.h) for the preferences and the user.
//
// Threads: messages arrive on RtMidi's ALSA input thread, or on the JACK
// process thread, where one input port per open JACK device is read each
// cycle. Either way the message is decoded into a plain struct, pushed onto
// a lock-free single-producer single-consumer ring and, when no wake-up is
// pending, the MIDI thread writes to an eventfd (one write() of 8 bytes: no
// allocation, no lock, no Qt) that a QSocketNotifier of the owner's thread
// watches. Everything else runs on the owner's thread.
//
// A JACK server can be alive but hung (stopped by SIGSTOP): every JACK call
// then waits for ever. So the calls that reach a MIDI server (reading the
// device list, taking the JACK client and making the port, dropping them)
// run on a thread of their own, and the owner's thread waits for them at
// most kServerCallWait, as the sound output does (ServerCalls.h). A call that
// overruns is given up: the device list goes without the JACK ports, the
// port is reported as not open, and the thread is left to finish (and clean
// up) on its own; while it has not, further JACK calls are not even tried.
#include "platform/midi/MidiInput.h"

#include "platform/midi/MidiDecode.h"
#include "platform/NoteStarts.h"
#include "platform/ServerCalls.h"
#include "platform/jack/JackClient.h"
#include "platform/midi/SpscRing.h"
#include "platform/syslibs/LibraryMessages.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <RtMidi.h>
#include <jack/jack.h>
#include <jack/midiport.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <string>
#include <thread>
#include <vector>

#include <cerrno>
#include <sys/eventfd.h>
#include <unistd.h>

using spotdeck::midi::Backend;

namespace {

const char* const ClientName = "Spotdeck";
const char* const PortName = "midi_in";

using spotdeck::jack::SharedClient;

// False while a call the MIDI side gave up on has not returned: the server
// still hangs, and another call would only wait for it again.
bool JackAnswers()
{
    return spotdeck::serverCallsGivenUp().load() <= 0;
}

struct Device {
    RtMidi::Api api;
    std::string rtmidiName;  // as listed (RtMidi, JACK); used to find the port again
    QString productName;
};

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Errors that RtMidi reports while an error callback is installed are not
// thrown nor printed; the callers below check `failure` after each call.
struct ErrorSink {
    std::string failure;
};

void OnRtMidiError(RtMidiError::Type type, const std::string& text, void* user)
{
    if (type == RtMidiError::WARNING || type == RtMidiError::DEBUG_WARNING)
        return;
    auto* sink = static_cast<ErrorSink*>(user);
    if (sink->failure.empty())
        sink->failure = text;
}

// Index of the port called name among those `in` lists now, or -1.
int FindPort(RtMidiIn& in, const std::string& name)
{
    const unsigned count = in.getPortCount();
    for (unsigned i = 0; i < count; ++i)
        if (in.getPortName(i) == name)
            return static_cast<int>(i);
    return -1;
}

}  // namespace

class MidiInputPrivate;

namespace {

// The way from RtMidi's thread or the JACK process thread to the MidiInput:
// closed (target null) before the port is handed to the closing thread, so
// that a MidiInput destroyed while that thread still waits for the server is
// never reached.
struct CallbackGate {
    std::atomic<MidiInputPrivate*> target{nullptr};
    std::atomic<int> inside{0};

    // Returns once no callback can reach the old target any more; a
    // callback only decodes and queues, so the wait is short.
    void Close()
    {
        target.store(nullptr, std::memory_order_seq_cst);
        while (inside.load(std::memory_order_seq_cst) != 0)
            std::this_thread::yield();
    }
};

void Deliver(CallbackGate& gate, const unsigned char* bytes, std::size_t size, uint32_t frame = 0,
             uint64_t jackCycle = 0);
// Wakes the owner's thread through the gate (the port's server went away).
void WakeOwner(CallbackGate& gate) noexcept;

// One open port: for the ALSA sequencer the RtMidi client and where it
// reports errors; for JACK MIDI a hold on the program's JACK client and an
// input port on it, read by the process callback. Shared with the thread that
// opens or closes it; kept for ever when that thread is given up or when the
// server went away.
struct Port final : spotdeck::jack::JackHook {
    bool jack = false;
    std::unique_ptr<RtMidiIn> in;
    ErrorSink errors;
    SharedClient* shared = nullptr;  // held while the JACK port is open
    jack_port_t* jackPort = nullptr;
    std::atomic<bool> serverGone{false};
    CallbackGate gate;

    void Process(jack_nframes_t frames) noexcept override
    {
        void* buffer = jack_port_get_buffer(jackPort, frames);
        const uint32_t count = jack_midi_get_event_count(buffer);
        const uint64_t cycle = shared->Cycle();
        for (uint32_t i = 0; i < count; ++i) {
            jack_midi_event_t event;
            if (jack_midi_event_get(&event, buffer, i) == 0)
                Deliver(gate, event.buffer, event.size, event.time, cycle);
        }
    }
    // on a thread of libjack: a flag and the owner's wake-up, nothing more
    void ServerGone() noexcept override
    {
        serverGone.store(true);
        WakeOwner(gate);
    }
};

// Closes the port (on a thread that may wait for the server). After the JACK
// server went away nothing of it is touched: the client is left to libjack
// (JackClient.h) and the port kept for ever.
void DropPort(const std::shared_ptr<Port>& port)
{
    if (port->in) {
        try {
            port->in->closePort();
        } catch (const std::exception&) {
            // the device is gone; closing the client is enough
        }
        // Closes the ALSA client, joining its input thread: the callback
        // has returned for good.
        port->in.reset();
    }
    if (!port->shared)
        return;
    port->shared->Detach(port.get());
    if (port->serverGone.load() || port->shared->Gone()) {
        (void)new std::shared_ptr<Port>(port);
        return;
    }
    if (port->jackPort)
        jack_port_unregister(port->shared->Client(), port->jackPort);
    port->jackPort = nullptr;
    port->shared->Release();
    port->shared = nullptr;
}

// Opens the JACK device's port into `port`: an input port on the program's
// client, connected to the device's port.
std::string OpenJackPort(Port& port, const Device& device, const std::string& gone)
{
    std::string why;
    port.shared = SharedClient::Hold(&why);
    if (!port.shared)
        return why;
    jack_client_t* client = port.shared->Client();
    if (!jack_port_by_name(client, device.rtmidiName.c_str()))
        return gone;
    // one port per open device: "midi_in", then "midi_in-2"...
    for (int n = 1; n <= 16 && !port.jackPort; ++n) {
        const std::string name = n == 1 ? std::string(PortName) : std::string(PortName) + "-" + std::to_string(n);
        if (!jack_port_by_name(client, (std::string(jack_get_client_name(client)) + ":" + name).c_str()))
            port.jackPort = jack_port_register(client, name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    }
    if (!port.jackPort || !port.shared->Attach(&port, false))
        return "The JACK MIDI input port could not be made";
    // a port that went away since the look-up shows here
    if (jack_connect(client, device.rtmidiName.c_str(), jack_port_name(port.jackPort)) != 0)
        return gone;
    return {};
}

// Opens the device's port into `port`, on a thread that may wait for the
// server; returns the error, empty on success. On failure the port is
// closed again.
std::string OpenPort(const std::shared_ptr<Port>& port, const Device& device, RtMidiIn::RtMidiCallback onMessage)
{
    const std::string gone = "MIDI input device \"" + device.productName.toStdString() + "\" is not available";
    std::string failure;
    try {
        if (port->jack) {
            failure = OpenJackPort(*port, device, gone);
        } else {
            port->in = std::make_unique<RtMidiIn>(device.api, ClientName);
            port->in->setErrorCallback(&OnRtMidiError, &port->errors);
            const int index = FindPort(*port->in, device.rtmidiName);
            if (index < 0) {
                failure = gone;
            } else {
                port->in->ignoreTypes(false, true, true);  // sysex kept; clock, time code, sensing dropped
                port->in->setCallback(onMessage, &port->gate);
                port->in->openPort(static_cast<unsigned>(index), PortName);
                if (!port->errors.failure.empty())
                    failure = port->errors.failure;
            }
        }
    } catch (const RtMidiError& e) {
        failure = e.getMessage();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty())
        DropPort(port);
    return failure;
}

// The names of the MIDI output ports one service lists now (RtMidi's port
// names for the ALSA sequencer, "client:port" for JACK). False when the
// service did not answer. May wait for a JACK server.
bool ListPorts(RtMidi::Api api, std::vector<std::string>& names)
{
    try {
        if (api == RtMidi::UNIX_JACK) {
            // the MIDI output ports of JACK, read through the program's
            // client (opened for the time being when nothing holds it)
            SharedClient* c = SharedClient::Hold();
            if (!c)
                return false;
            if (const char** ports = jack_get_ports(c->Client(), nullptr, JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput)) {
                for (const char** p = ports; *p; ++p)
                    names.emplace_back(*p);
                jack_free(ports);
            }
            c->Release();
            return true;
        }
        ErrorSink sink;
        RtMidiIn probe(api, ClientName);
        probe.setErrorCallback(&OnRtMidiError, &sink);
        const unsigned count = probe.getPortCount();
        for (unsigned i = 0; i < count && sink.failure.empty(); ++i) {
            std::string name = probe.getPortName(i);
            if (!name.empty())  // empty: vanished while listing
                names.push_back(std::move(name));
        }
        return true;
    } catch (const std::exception&) {
        // RtMidiError from a missing sequencer, or allocation failure
        return false;
    }
}

// The services that may be asked, in the order of the device list.
std::vector<RtMidi::Api> Services()
{
    std::vector<RtMidi::Api> compiled;
    RtMidi::getCompiledApi(compiled);
    std::vector<RtMidi::Api> out;
    for (const RtMidi::Api api : {RtMidi::LINUX_ALSA, RtMidi::UNIX_JACK}) {
        bool present = false;
        for (const RtMidi::Api c : compiled)
            present = present || c == api;
        if (present || api == RtMidi::UNIX_JACK)  // RtMidiIn would fall back to another API
            out.push_back(api);
    }
    return out;
}

// The look for a device that WatchFor asks for; shared with its thread,
// which may outlive the MidiInput (a JACK server that hangs).
struct Watch {
    std::mutex m;
    std::condition_variable cv;
    QString wanted;
    uint64_t generation = 0;
    bool stop = false;
    std::atomic<bool> appeared{false};
    int fd = -1;  // the owner's wake-up (a duplicate of it)
    ~Watch()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

void WatchLoop(const std::shared_ptr<Watch>& w)
{
    pthread_setname_np(pthread_self(), "sd-midi-watch");
    bool wasPresent = false;
    uint64_t seen = ~uint64_t{0};
    std::unique_lock lock(w->m);
    while (!w->stop) {
        const QString wanted = w->wanted;
        const uint64_t generation = w->generation;
        if (generation != seen) {
            wasPresent = false;
            seen = generation;
        }
        lock.unlock();
        bool present = false;
        // while it lists, the end of the process does not wait for it (nor
        // run the libraries' exit handlers under it): finishProcess
        {
            spotdeck::ServerCallScope scope;
            for (const RtMidi::Api api : Services()) {
                std::vector<std::string> names;
                if (api == RtMidi::UNIX_JACK) {
                    if (!JackAnswers())
                        continue;
                    ListPorts(api, names);
                } else {
                    if (!spotdeck::alsaSequencerAvailable())
                        continue;
                    ListPorts(api, names);
                }
                const Backend backend = api == RtMidi::LINUX_ALSA ? Backend::Alsa : Backend::Jack;
                for (const std::string& name : names)
                    present = present ||
                              spotdeck::midi::StableProductName(backend, name).compare(wanted, Qt::CaseInsensitive) == 0;
            }
        }
        lock.lock();
        if (w->stop)
            break;
        if (w->generation == generation) {
            if (present && !wasPresent) {
                w->appeared.store(true);
                const uint64_t one = 1;
                while (::write(w->fd, &one, sizeof one) < 0 && errno == EINTR) {
                }
            }
            wasPresent = present;
            w->cv.wait_for(lock, std::chrono::seconds(1), [&] { return w->stop || w->generation != generation; });
        }
    }
}

}  // namespace

class MidiInputPrivate {
public:
    explicit MidiInputPrivate(MidiInput* owner) : q(owner), wakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~MidiInputPrivate()
    {
        notifier.reset();
        if (wakeFd >= 0)
            ::close(wakeFd);
    }

    static void OnRtMidiMessage(double, std::vector<unsigned char>* message, void* user);
    void Receive(const unsigned char* bytes, std::size_t size, uint32_t frame, uint64_t jackCycle);
    // Forgets the events queued so far; the starts their notes asked for
    // are called off when the output has not made them yet.
    void DropQueued();
    void Wake();
    // Any thread: one write() to the eventfd; no allocation, no lock.
    void PostWake() noexcept;
    // Owner's thread: the notifier that hears the eventfd, made once the
    // owner's thread runs an event loop (it needs the application object).
    void EnsureNotifier();
    void ReadDevices();

    MidiInput* const q;
    std::vector<Device> devices;
    QStringList productNames;
    QStringList services;
    int current = -1;

    std::shared_ptr<Port> port;  // set while the port is open
    bool lostShown = false;      // OnPortLost raised for this port
    QString openName;            // the product name of the open port's device
    std::shared_ptr<Watch> watch;

    // Shared with the MIDI thread.
    spotdeck::midi::SpscRing<TMyMidiEvent, MidiInput::QueueSize> ring;
    std::atomic<bool> running{false};
    std::atomic<int64_t> startNs{0};
    std::atomic<uint64_t> dropped{0};
    std::atomic<bool> wakePending{false};
    // The wake-up: written by the MIDI thread, read on the owner's thread.
    const int wakeFd;
    std::unique_ptr<QSocketNotifier> notifier;
};

namespace {

void Deliver(CallbackGate& gate, const unsigned char* bytes, std::size_t size, uint32_t frame, uint64_t jackCycle)
{
    gate.inside.fetch_add(1, std::memory_order_seq_cst);
    if (MidiInputPrivate* d = gate.target.load(std::memory_order_seq_cst))
        d->Receive(bytes, size, frame, jackCycle);
    gate.inside.fetch_sub(1, std::memory_order_release);
}

void WakeOwner(CallbackGate& gate) noexcept
{
    gate.inside.fetch_add(1, std::memory_order_seq_cst);
    if (MidiInputPrivate* d = gate.target.load(std::memory_order_seq_cst))
        d->PostWake();
    gate.inside.fetch_sub(1, std::memory_order_release);
}

}  // namespace

void MidiInputPrivate::OnRtMidiMessage(double, std::vector<unsigned char>* message, void* user)
{
    if (message)
        Deliver(*static_cast<CallbackGate*>(user), message->data(), message->size());
}

void MidiInputPrivate::Receive(const unsigned char* bytes, std::size_t size, uint32_t frame, uint64_t jackCycle)
{
    MidiInputPrivate* d = this;
    if (!d->running.load(std::memory_order_acquire))
        return;
    // time code is not wanted (RtMidi drops it on the ALSA side)
    if (size > 0 && bytes[0] == 0xF1)
        return;
    TMyMidiEvent event;
    if (!spotdeck::midi::DecodeMessage(bytes, size, event))
        return;
    const int64_t elapsed = NowNs() - d->startNs.load(std::memory_order_relaxed);
    event.Time = static_cast<uint32_t>(elapsed > 0 ? elapsed / 1000000 : 0);
    // a note-on starts its card's sound now, in the output's callback; the
    // window hears of the start with the event
    const spotdeck::NoteStarts* starts = spotdeck::g_noteStarts.load(std::memory_order_acquire);
    if (starts && (event.MidiMessage & 0xF0) == 0x90 && event.Data2 > 0)
        event.Ticket = starts->noteOn(event.MidiMessage, event.Data1, event.Data2, frame, jackCycle);
    if (!d->ring.Push(event)) {
        d->dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // One wake-up per burst: the owner clears the flag before it reads.
    if (!d->wakePending.exchange(true, std::memory_order_acq_rel))
        d->PostWake();
}

void MidiInputPrivate::PostWake() noexcept
{
    const uint64_t one = 1;
    // a full counter (never, in practice) already wakes the owner
    while (::write(wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void MidiInputPrivate::EnsureNotifier()
{
    if (notifier || wakeFd < 0 || !QCoreApplication::instance())
        return;
    notifier = std::make_unique<QSocketNotifier>(wakeFd, QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, q, [this] {
        uint64_t count = 0;
        while (::read(wakeFd, &count, sizeof count) < 0 && errno == EINTR) {
        }
        Wake();
        if (port && port->serverGone.load() && !lostShown) {
            lostShown = true;
            emit q->OnPortLost(q);
        }
        if (watch && watch->appeared.exchange(false))
            emit q->OnDeviceAppeared(q);
    });
}

void MidiInputPrivate::DropQueued()
{
    TMyMidiEvent event;
    while (ring.Pop(event)) {
    }
}

void MidiInputPrivate::Wake()
{
    // A read-modify-write, like the MIDI thread's: either this sees the
    // event that thread queued last, or that thread sees the flag cleared
    // and posts another wake-up.
    wakePending.exchange(false, std::memory_order_acq_rel);
    if (port && ring.Size() > 0)
        emit q->OnMidiInput(q);
}

void MidiInputPrivate::ReadDevices()
{
    for (const RtMidi::Api api : Services()) {
        // The JACK client is opened with JackNoStartServer: no server is
        // ever started from here. No sequencer or no server: no devices.
        auto names = std::make_shared<std::vector<std::string>>();
        auto answered = std::make_shared<std::atomic<bool>>(false);
        auto read = [api, names, answered] { answered->store(ListPorts(api, *names)); };
        if (api == RtMidi::UNIX_JACK) {
            // a JACK server that does not answer: the list goes without it
            if (!JackAnswers())
                continue;
            if (!spotdeck::runBounded("sd-midi-list", spotdeck::kServerCallWait, read))
                continue;
        } else {
            // No sequencer (no sound modules, a container): RtMidi would
            // print its failure to the console; it is a normal case.
            if (!spotdeck::alsaSequencerAvailable())
                continue;
            read();  // the ALSA sequencer is the kernel's: it answers
        }
        const Backend backend = api == RtMidi::LINUX_ALSA ? Backend::Alsa : Backend::Jack;
        if (answered->load())
            services.append(api == RtMidi::LINUX_ALSA ? QStringLiteral("séquenceur ALSA") : QStringLiteral("JACK"));
        for (std::string& name : *names) {
            QString product = spotdeck::midi::StableProductName(backend, name);
            productNames.append(product);
            devices.push_back(Device{api, std::move(name), std::move(product)});
        }
    }
    if (!devices.empty())
        current = 0;
}

MidiInput::MidiInput(QObject* parent) : QObject(parent), d(std::make_unique<MidiInputPrivate>(this))
{
    d->ReadDevices();
}

MidiInput::~MidiInput()
{
    StopWatching();
    Close();
}

void MidiInput::RefreshDevices()
{
    const bool had = d->current >= 0;
    const Device was = had ? d->devices[static_cast<size_t>(d->current)] : Device{};
    d->devices.clear();
    d->productNames.clear();
    d->services.clear();
    d->current = -1;
    d->ReadDevices();  // selects device 0 when there is one
    if (had && d->port)
        d->current = -1;  // the open device, unless listed again
    if (had)
        for (size_t i = 0; i < d->devices.size(); ++i)
            if (d->devices[i].api == was.api && d->devices[i].rtmidiName == was.rtmidiName) {
                d->current = static_cast<int>(i);
                break;
            }
}

bool MidiInput::PortLost() const
{
    return d->port && d->port->serverGone.load();
}

void MidiInput::WatchFor(const QString& productName)
{
    d->EnsureNotifier();
    if (!d->watch) {
        auto w = std::make_shared<Watch>();
        w->fd = d->wakeFd >= 0 ? ::dup(d->wakeFd) : -1;
        try {
            std::thread([w] { WatchLoop(w); }).detach();
        } catch (const std::system_error&) {
            return;
        }
        d->watch = std::move(w);
    }
    std::lock_guard lock(d->watch->m);
    d->watch->wanted = productName;
    ++d->watch->generation;
    d->watch->appeared.store(false);
    d->watch->cv.notify_all();
}

void MidiInput::StopWatching()
{
    if (!d->watch)
        return;
    {
        std::lock_guard lock(d->watch->m);
        d->watch->stop = true;
        d->watch->cv.notify_all();
    }
    d->watch.reset();
}

int MidiInput::NumDevs() const
{
    return static_cast<int>(d->devices.size());
}

QStringList MidiInput::Services() const
{
    return d->services;
}

QStringList MidiInput::ProductNames() const
{
    return d->productNames;
}

int MidiInput::DeviceID() const
{
    return d->current;
}

void MidiInput::SetDeviceID(int id)
{
    if (IsOpen())
        throw MidiError("The MIDI input device cannot change while it is open");
    if (id < 0 || id >= NumDevs())
        throw MidiError("No MIDI input device number " + std::to_string(id));
    d->current = id;
}

QString MidiInput::ProductName() const
{
    if (d->current >= 0)
        return d->devices[static_cast<size_t>(d->current)].productName;
    return d->port ? d->openName : QString();  // no longer listed
}

void MidiInput::SetProductName(const QString& name)
{
    if (IsOpen())
        throw MidiError("The MIDI input device cannot change while it is open");
    const int id = spotdeck::midi::FirstDeviceNamed(d->productNames, name);
    if (id < 0)
        throw MidiError("No MIDI input device named \"" + name.toStdString() + "\"");
    d->current = id;
}

void MidiInput::Open()
{
    if (d->port)
        return;
    if (d->current < 0)
        throw MidiError("No MIDI input device");
    const Device device = d->devices[static_cast<size_t>(d->current)];
    auto port = std::make_shared<Port>();
    port->jack = device.api == RtMidi::UNIX_JACK;
    if (port->jack && !JackAnswers())
        throw MidiError("The JACK server does not answer");

    d->running.store(false);
    d->DropQueued();
    d->dropped.store(0);
    auto failure = std::make_shared<std::string>();
    const bool done = spotdeck::runBounded(
        "sd-midi-open", spotdeck::kServerCallWait,
        [port, device, failure] { *failure = OpenPort(port, device, &MidiInputPrivate::OnRtMidiMessage); },
        [port] {
            // given up: the port is nobody's
            if (port->in || port->shared)
                DropPort(port);
        });
    if (!done) {
        (void)new std::shared_ptr<Port>(port); // the opening thread may still use it
        throw MidiError("MIDI input device \"" + device.productName.toStdString() + "\" does not answer");
    }
    if (!failure->empty())
        throw MidiError(*failure);
    d->EnsureNotifier();
    d->lostShown = false;
    d->openName = device.productName;
    port->gate.target.store(d.get(), std::memory_order_seq_cst);
    d->port = std::move(port);
}

void MidiInput::Start()
{
    if (!d->port || d->running.load())
        return;
    d->startNs.store(NowNs(), std::memory_order_relaxed);
    d->running.store(true, std::memory_order_release);
}

void MidiInput::Stop()
{
    d->running.store(false, std::memory_order_release);
}

void MidiInput::Close()
{
    if (!d->port)
        return;
    d->running.store(false, std::memory_order_release);
    std::shared_ptr<Port> port = std::move(d->port);
    port->gate.Close();  // from here on no message reaches this object
    // Closing the ALSA client joins its input thread, the JACK port is taken
    // off the process callback: once done, the callback has returned for good.
    if (!spotdeck::runBounded("sd-midi-close", spotdeck::kServerCallWait, [port] { DropPort(port); })) {
        (void)new std::shared_ptr<Port>(port); // the closing thread may still use it
    }
    d->DropQueued();
}

bool MidiInput::IsOpen() const
{
    return d->port != nullptr;
}

bool MidiInput::IsStarted() const
{
    return d->port != nullptr && d->running.load();
}

int MidiInput::MessageCount() const
{
    return d->port ? static_cast<int>(std::min<std::size_t>(d->ring.Size(), QueueSize)) : 0;
}

std::unique_ptr<TMyMidiEvent> MidiInput::GetMidiEvent()
{
    TMyMidiEvent event;
    if (!d->ring.Pop(event))
        return nullptr;
    return std::make_unique<TMyMidiEvent>(event);
}

uint64_t MidiInput::DroppedCount() const
{
    return d->dropped.load(std::memory_order_relaxed);
}
