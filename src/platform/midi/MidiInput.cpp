// MIDI input over RtMidi.
//
// Devices: the output ports of the ALSA sequencer, then those of JACK MIDI,
// read once when the object is made. Each keeps the name RtMidi gave it (to
// find the port again when opening; ALSA names carry the client and port
// numbers of this boot, which identify the port exactly) and a product name
// without those numbers (MidiDecode.h) for the preferences and the user.
//
// Threads: RtMidi calls OnRtMidiMessage on its own thread (the ALSA input
// thread or the JACK process thread). That callback decodes the message into
// a plain struct, pushes it onto a lock-free single-producer single-consumer
// ring and, when no wake-up is pending, posts one queued call to the thread
// that owns the MidiInput. Everything else runs on the owner's thread.
//
// A JACK server can be alive but hung (stopped by SIGSTOP): every JACK call
// then waits for ever. So the calls that reach a MIDI server (reading the
// device list, opening the port with its client and the shutdown watch,
// closing them) run on a thread of their own, and the owner's thread waits
// for them at most kServerCallWait, as the sound output does (ServerCalls.h).
// A call that overruns is given up: the device list goes without the JACK
// ports, the port is reported as not open, and the thread is left to finish
// (and clean up) on its own; while it has not, further JACK calls are not
// even tried.
#include "platform/midi/MidiInput.h"

#include "platform/midi/MidiDecode.h"
#include "platform/ServerCalls.h"
#include "platform/midi/SpscRing.h"
#include "platform/syslibs/LibraryMessages.h"

#include <QMetaObject>

#include <RtMidi.h>
#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using spotdeck::midi::Backend;

namespace {

const char* const ClientName = "Spotdeck";
const char* const PortName = "midi_in";

// False while a call the MIDI side gave up on has not returned: the server
// still hangs, and another call would only wait for it again.
bool JackAnswers()
{
    return spotdeck::serverCallsGivenUp().load() <= 0;
}

struct Device {
    RtMidi::Api api;
    std::string rtmidiName;  // as RtMidi lists it; used to find the port again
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

// A port-less JACK client opened next to RtMidi's while a JACK device is
// open, only to learn that the server went away: RtMidi keeps its client to
// itself and sets no shutdown handler. This matters because once the server
// is gone, the next jack_client_open() anywhere in the process (another
// MidiInput, the audio output reconnecting) makes libjack free every client
// of the dead server; closing RtMidi's client after that would touch freed
// memory. So after a shutdown neither client is closed: libjack reclaims
// them itself.
struct JackWatch {
    jack_client_t* client = nullptr;
    std::atomic<bool> serverGone{false};

    static void OnShutdown(jack_status_t, const char*, void* arg)
    {
        static_cast<JackWatch*>(arg)->serverGone.store(true);
    }

    static std::unique_ptr<JackWatch> Open()
    {
        auto watch = std::make_unique<JackWatch>();
        watch->client = jack_client_open("Spotdeck-watch", JackNoStartServer, nullptr);
        if (!watch->client)
            return nullptr;
        jack_on_info_shutdown(watch->client, &JackWatch::OnShutdown, watch.get());
        return watch;
    }
};

// Closes the port and the clients. After the JACK server went away, neither
// client is closed: the server took the process thread with it, and libjack
// reclaims the clients itself (see JackWatch).
// Returns false when the clients were left to libjack (never freed).
bool DropClients(std::unique_ptr<RtMidiIn>& in, std::unique_ptr<JackWatch>& watch)
{
    if (watch && watch->serverGone.load()) {
        (void)in.release();
        (void)watch.release();
        return false;
    }
    if (in) {
        try {
            in->closePort();
        } catch (const std::exception&) {
            // the device is gone; closing the client is enough
        }
        // Closes the ALSA client (joining its input thread) or the JACK
        // client (stopping its process thread): the callback has returned
        // for good.
        in.reset();
    }
    if (watch) {
        jack_client_close(watch->client);
        watch.reset();
    }
    return true;
}

}  // namespace

class MidiInputPrivate;

namespace {

// The way from RtMidi's thread to the MidiInput: closed (target null) before
// the port is handed to the closing thread, so that a MidiInput destroyed
// while that thread still waits for the server is never reached.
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

// One open port: the RtMidi client, the JACK watch, where RtMidi reports
// errors and where it delivers messages. Shared with the thread that opens
// or closes it; kept for ever when that thread is given up or when the
// clients are left to libjack.
struct Port {
    bool jack = false;
    std::unique_ptr<RtMidiIn> in;
    std::unique_ptr<JackWatch> watch;
    ErrorSink errors;
    CallbackGate gate;
};

// Closes the port's clients (on a thread that may wait for the server).
void DropPort(const std::shared_ptr<Port>& port)
{
    if (!DropClients(port->in, port->watch))
        (void)new std::shared_ptr<Port>(port); // RtMidi may still point into it
}

// Opens the device's port into `port`, on a thread that may wait for the
// server; returns the error, empty on success. On failure the clients are
// closed again.
std::string OpenPort(const std::shared_ptr<Port>& port, const Device& device, RtMidiIn::RtMidiCallback onMessage)
{
    const std::string gone = "MIDI input device \"" + device.productName.toStdString() + "\" is not available";
    std::string failure;
    try {
        // The watch comes first so that a server dying at any later point is seen.
        if (port->jack) {
            port->watch = JackWatch::Open();
            if (!port->watch)
                return "The JACK server is not running";
        }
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
            // JACK does not tell RtMidi when the connection failed; a port that
            // went away between the look-up and the connection shows here.
            else if (FindPort(*port->in, device.rtmidiName) < 0)
                failure = gone;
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

}  // namespace

class MidiInputPrivate {
public:
    explicit MidiInputPrivate(MidiInput* owner) : q(owner) {}

    static void OnRtMidiMessage(double, std::vector<unsigned char>* message, void* user);
    void Receive(const std::vector<unsigned char>* message);
    void Wake();
    void ReadDevices();

    MidiInput* const q;
    std::vector<Device> devices;
    QStringList productNames;
    QStringList services;
    int current = -1;

    std::shared_ptr<Port> port;  // set while the port is open

    // Shared with the MIDI thread.
    spotdeck::midi::SpscRing<TMyMidiEvent, MidiInput::QueueSize> ring;
    std::atomic<bool> running{false};
    std::atomic<int64_t> startNs{0};
    std::atomic<uint64_t> dropped{0};
    std::atomic<bool> wakePending{false};
};

void MidiInputPrivate::OnRtMidiMessage(double, std::vector<unsigned char>* message, void* user)
{
    auto* gate = static_cast<CallbackGate*>(user);
    gate->inside.fetch_add(1, std::memory_order_seq_cst);
    if (MidiInputPrivate* d = gate->target.load(std::memory_order_seq_cst))
        d->Receive(message);
    gate->inside.fetch_sub(1, std::memory_order_release);
}

void MidiInputPrivate::Receive(const std::vector<unsigned char>* message)
{
    MidiInputPrivate* d = this;
    if (message == nullptr || !d->running.load(std::memory_order_acquire))
        return;
    TMyMidiEvent event;
    if (!spotdeck::midi::DecodeMessage(message->data(), message->size(), event))
        return;
    const int64_t elapsed = NowNs() - d->startNs.load(std::memory_order_relaxed);
    event.Time = static_cast<uint32_t>(elapsed > 0 ? elapsed / 1000000 : 0);
    if (!d->ring.Push(event)) {
        d->dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // One wake-up per burst: the owner clears the flag before it reads.
    if (!d->wakePending.exchange(true, std::memory_order_acq_rel)) {
        MidiInput* q = d->q;
        QMetaObject::invokeMethod(q, [q] { q->d->Wake(); }, Qt::QueuedConnection);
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
    std::vector<RtMidi::Api> compiled;
    RtMidi::getCompiledApi(compiled);
    for (const RtMidi::Api api : {RtMidi::LINUX_ALSA, RtMidi::UNIX_JACK}) {
        bool present = false;
        for (const RtMidi::Api c : compiled)
            present = present || c == api;
        if (!present)
            continue;  // RtMidiIn would fall back to another API
        // The JACK client is opened with JackNoStartServer: no server is
        // ever started from here. No sequencer or no server: no devices.
        auto names = std::make_shared<std::vector<std::string>>();
        auto answered = std::make_shared<std::atomic<bool>>(false);
        auto read = [api, names, answered] {
            try {
                if (api == RtMidi::UNIX_JACK) {
                    // RtMidi prints to the console when no server runs; ask
                    // libjack first (its messages are routed away).
                    jack_client_t* c = jack_client_open("Spotdeck-probe", JackNoStartServer, nullptr);
                    if (!c)
                        return;
                    jack_client_close(c);
                }
                ErrorSink sink;
                RtMidiIn probe(api, ClientName);
                probe.setErrorCallback(&OnRtMidiError, &sink);
                answered->store(true);
                const unsigned count = probe.getPortCount();
                for (unsigned i = 0; i < count && sink.failure.empty(); ++i) {
                    std::string name = probe.getPortName(i);
                    if (!name.empty())  // empty: vanished while listing
                        names->push_back(std::move(name));
                }
            } catch (const std::exception&) {
                // RtMidiError from a missing sequencer, or allocation failure
            }
        };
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
    Close();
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
    return d->current < 0 ? QString() : d->devices[static_cast<size_t>(d->current)].productName;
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
    d->ring.Clear();
    d->dropped.store(0);
    auto failure = std::make_shared<std::string>();
    const bool done = spotdeck::runBounded(
        "sd-midi-open", spotdeck::kServerCallWait,
        [port, device, failure] { *failure = OpenPort(port, device, &MidiInputPrivate::OnRtMidiMessage); },
        [port] {
            // given up: the port is nobody's
            if (port->in || port->watch)
                DropPort(port);
        });
    if (!done) {
        (void)new std::shared_ptr<Port>(port); // the opening thread may still use it
        throw MidiError("MIDI input device \"" + device.productName.toStdString() + "\" does not answer");
    }
    if (!failure->empty())
        throw MidiError(*failure);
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
    // Closing the ALSA client joins its input thread, closing the JACK client
    // stops its process thread: once done, the callback has returned for good.
    if (!spotdeck::runBounded("sd-midi-close", spotdeck::kServerCallWait, [port] { DropPort(port); })) {
        (void)new std::shared_ptr<Port>(port); // the closing thread may still use it
    }
    d->ring.Clear();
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
