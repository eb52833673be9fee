/*
 * Carries MIDI messages from a sending thread to JACK output ports. SendAt puts a small header
 * before each message and copies both into a byte ring; Process, run by libjack once per period,
 * unpacks them and writes them as events. Sender and callback coordinate through two running byte
 * counts, each advanced by one side only, so neither blocks the other. Process also publishes
 * counts of cycles and messages, which the Wait functions poll by sleeping.
 */
#include "JackMidiSource.h"

#include "platform/jack/JackGraphOrder.h"

#include <jack/midiport.h>

#include <chrono>
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace {

// A queued message: port (1 byte), length (2 bytes, native order), bytes.
constexpr size_t HeaderSize = 5;  // port, length, frame in the period
constexpr size_t MaxMessage = 512;

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

JackMidiSource::JackMidiSource(const QString& clientName, const QStringList& portNames, int maxPerPeriod)
    : maxPerPeriod_(maxPerPeriod)
{
    const QByteArray name = clientName.toUtf8();
    jack_status_t status{};
    client_ = jack_client_open(name.constData(),
                               static_cast<jack_options_t>(JackNoStartServer | JackUseExactName), &status);
    if (!client_)
        throw std::runtime_error("cannot open JACK client " + name.toStdString());
    for (const QString& p : portNames) {
        jack_port_t* port = jack_port_register(client_, p.toUtf8().constData(), JACK_DEFAULT_MIDI_TYPE,
                                               JackPortIsOutput, 0);
        if (!port) {
            // The destructor does not run when a constructor throws, so the client is closed by
            // hand here and below.
            jack_client_close(client_);
            throw std::runtime_error("cannot register JACK port " + p.toStdString());
        }
        ports_.push_back(port);
    }
    // Callbacks must be set before jack_activate, after which Process may run at any moment;
    // ports_ is complete by then and is not changed again.
    jack_set_process_callback(client_, &JackMidiSource::Process, this);
    jack_on_info_shutdown(client_, &JackMidiSource::OnShutdown, this);
    jack_set_xrun_callback(client_, &JackMidiSource::OnXrun, this);
    if (jack_activate(client_) != 0) {
        jack_client_close(client_);
        throw std::runtime_error("cannot activate JACK client");
    }
}

JackMidiSource::~JackMidiSource()
{
    if (serverGone_.load())
        return;  // the client is libjack's to free (ServerGone)
    jack_client_close(client_);  // the process callback has returned for good
}

// Copies in two parts when the range passes the end of the ring: 5 bytes at offset 1048574 put 2
// at the end and 3 at the start. The caller must have checked that there is room.
void JackMidiSource::RingWrite(const char* bytes, size_t size, size_t at)
{
    const size_t start = at % RingSize;
    const size_t first = std::min(size, RingSize - start);
    std::memcpy(ring_.data() + start, bytes, first);
    std::memcpy(ring_.data(), bytes + first, size - first);
}

void JackMidiSource::RingRead(char* bytes, size_t size, size_t at) const
{
    const size_t start = at % RingSize;
    const size_t first = std::min(size, RingSize - start);
    std::memcpy(bytes, ring_.data() + start, first);
    std::memcpy(bytes + first, ring_.data(), size - first);
}

void JackMidiSource::OnShutdown(jack_status_t, const char*, void* arg)
{
    static_cast<JackMidiSource*>(arg)->serverGone_.store(true);
}

// Called by libjack when the server reports an xrun: no allocation, no lock.
int JackMidiSource::OnXrun(void* arg)
{
    static_cast<JackMidiSource*>(arg)->xruns_.fetch_add(1, std::memory_order_acq_rel);
    return 0;
}

QString JackMidiSource::FullPortName(int i) const
{
    // A negative i becomes a huge index, so at() throws std::out_of_range for it too.
    return QString::fromUtf8(jack_port_name(ports_.at(static_cast<size_t>(i))));
}

bool JackMidiSource::Send(const std::vector<uint8_t>& bytes, int port)
{
    return SendAt(bytes, 0, port);
}

// Returns false, queuing nothing, for a message over MaxMessage, an unknown port or a full ring.
// Only one thread may send at a time.
bool JackMidiSource::SendAt(const std::vector<uint8_t>& bytes, uint16_t frame, int port)
{
    if (bytes.size() > MaxMessage || port < 0 || port >= static_cast<int>(ports_.size()))
        return false;
    const size_t written = ringWritten_.load(std::memory_order_relaxed);
    // A three-byte message needs 8 bytes free. The acquire pairs with the release in Process, so
    // bytes counted as free have already been copied out.
    if (RingSize - (written - ringRead_.load(std::memory_order_acquire)) < HeaderSize + bytes.size())
        return false;
    char header[HeaderSize];
    header[0] = static_cast<char>(port);
    const uint16_t len = static_cast<uint16_t>(bytes.size());
    std::memcpy(header + 1, &len, sizeof len);
    std::memcpy(header + 3, &frame, sizeof frame);
    RingWrite(header, HeaderSize, written);
    RingWrite(reinterpret_cast<const char*>(bytes.data()), bytes.size(), written + HeaderSize);
    // the whole message at once: the reader never sees part of one
    ringWritten_.store(written + HeaderSize + bytes.size(), std::memory_order_release);
    return true;
}

namespace {

template <class Done>
bool WaitFor(int timeoutMs, Done done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // timeout of 0.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace

bool JackMidiSource::WaitWritten(uint64_t n, int timeoutMs) const
{
    return WaitFor(timeoutMs, [&] { return Written() >= n; });
}

bool JackMidiSource::WaitCycles(int n, int timeoutMs) const
{
    const uint64_t from = cycles_.load(std::memory_order_acquire);
    return WaitFor(timeoutMs, [&] { return cycles_.load(std::memory_order_acquire) >= from + uint64_t(n); });
}

bool JackMidiSource::WaitConnected(int port, int timeoutMs) const
{
    if (port < 0 || port >= 16 || port >= static_cast<int>(ports_.size()))
        return false;
    const uint64_t from = cycles_.load(std::memory_order_acquire);
    return WaitFor(timeoutMs, [&] {
        // The cycle under way at the call may have looked at the connection too early and still
        // raise the count by one. With from at 7, it may make 8, so 9 is awaited.
        return cycles_.load(std::memory_order_acquire) > from + 1 && connected_[port].load(std::memory_order_acquire);
    });
}

int JackMidiSource::Process(jack_nframes_t frames, void* arg)
{
    spotdeck::jack::JackGraphEnter();
    struct Leave {
        ~Leave() { spotdeck::jack::JackGraphLeave(); }
    } leave;
    auto* self = static_cast<JackMidiSource*>(arg);
    std::vector<void*>::size_type count = self->ports_.size();
    void* buffers[16] = {};
    // Matches the size of connected_ and of the local arrays.
    if (count > 16)
        count = 16;
    for (size_t i = 0; i < count; ++i) {
        buffers[i] = jack_port_get_buffer(self->ports_[i], frames);
        // Needed every cycle, even with nothing to send, or old events could remain in the buffer.
        jack_midi_clear_buffer(buffers[i]);
        // the connections of this cycle: the readers' cycle sees the same
        self->connected_[i].store(jack_port_connected(self->ports_[i]) > 0, std::memory_order_release);
    }
    // Counted after the connections are stored, so a waiter that sees the new count sees them as
    // well.
    self->cycles_.fetch_add(1, std::memory_order_release);
    int done = 0;
    jack_nframes_t last[16] = {};  // events of a port go out in time order
    char message[HeaderSize + MaxMessage];
    size_t read = self->ringRead_.load(std::memory_order_relaxed);
    const size_t written = self->ringWritten_.load(std::memory_order_acquire);
    while (done < self->maxPerPeriod_) {
        // Whole messages are published, so fewer bytes than a header means the ring is empty.
        if (written - read < HeaderSize)
            break;
        self->RingRead(message, HeaderSize, read);
        uint16_t len = 0;
        std::memcpy(&len, message + 1, sizeof len);
        const size_t port = static_cast<uint8_t>(message[0]);
        self->RingRead(message + HeaderSize, len, read + HeaderSize);
        // A message that fails this test is still taken from the ring and counted.
        if (port < count && len > 0) {
            uint16_t frame = 0;
            std::memcpy(&frame, message + 3, sizeof frame);
            // JACK refuses events that go back in time. In a period of 256, frame 300 becomes 255;
            // frame 20 after an event at 100 becomes 100.
            const jack_nframes_t at = std::max(last[port], std::min<jack_nframes_t>(frame, frames - 1));
            if (jack_midi_event_write(buffers[port], at, reinterpret_cast<jack_midi_data_t*>(message + HeaderSize),
                                      len) != 0)
                break;  // port buffer full: the rest goes out next period
            last[port] = at;
            self->lastWriteFrame_.store(jack_last_frame_time(self->client_) + at, std::memory_order_release);
        }
        read += HeaderSize + len;
        // Released only after the copy, since SendAt may then overwrite these bytes. The break
        // above skips it, which keeps the refused message queued.
        self->ringRead_.store(read, std::memory_order_release);
        ++done;
    }
    if (done > 0) {
        // Stored before written_ grows, so whoever sees the new count finds a time at least as
        // recent.
        self->lastWriteNs_.store(NowNs(), std::memory_order_release);
        self->written_.fetch_add(static_cast<uint64_t>(done), std::memory_order_release);
    }
    return 0;
}
