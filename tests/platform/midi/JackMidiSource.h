// A JACK client with MIDI output ports, for the MIDI input tests and the
// benchmark. The caller queues messages with Send(); the JACK process
// callback takes them from a lock-free ring of its own (below) and writes
// them into the port buffers, at most maxPerPeriod messages per period (the rest wait for
// the next periods, so nothing is lost to a full port buffer).
#pragma once

#include <jack/jack.h>

#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <vector>

class JackMidiSource {
public:
    // Opens a client of exactly that name on the default server (never
    // starting one) and registers the ports. Throws std::runtime_error.
    JackMidiSource(const QString& clientName, const QStringList& portNames, int maxPerPeriod = 1000);
    ~JackMidiSource();
    JackMidiSource(const JackMidiSource&) = delete;
    JackMidiSource& operator=(const JackMidiSource&) = delete;

    // "client:port" of port i, as other JACK clients see it.
    QString FullPortName(int i) const;

    // Queues one message for port i; false when the ring buffer is full.
    bool Send(const std::vector<uint8_t>& bytes, int port = 0);
    bool Send(std::initializer_list<uint8_t> bytes, int port = 0)
    {
        return Send(std::vector<uint8_t>(bytes), port);
    }

    // Queues one message to go out at that frame of its period (or the
    // last frame of a shorter one).
    bool SendAt(const std::vector<uint8_t>& bytes, uint16_t frame, int port = 0);

    // Messages written into port buffers so far.
    uint64_t Written() const { return written_.load(std::memory_order_acquire); }
    // steady_clock nanoseconds when the last message was written.
    int64_t LastWriteNs() const { return lastWriteNs_.load(std::memory_order_acquire); }
    // The server's frame time at which the last message was written.
    jack_nframes_t LastWriteFrame() const { return lastWriteFrame_.load(std::memory_order_acquire); }
    // Waits (without running any event loop) until n messages were written.
    bool WaitWritten(uint64_t n, int timeoutMs) const;
    // Waits (without running any event loop) until a process cycle that
    // runs after the call sees port i connected. A connection made with
    // jack_connect() only reaches the cycles from the next one on: a message
    // sent before that goes out on a port that nobody reads yet. Once this
    // returns true, what is sent reaches the port's readers.
    bool WaitConnected(int port, int timeoutMs) const;
    // Waits (without running any event loop) until n more process cycles
    // have begun: the cycle under way at the call, and what it wrote, is
    // then over for every client.
    bool WaitCycles(int n, int timeoutMs) const;
    // True once the server's shutdown notice came. Until it has, no other
    // JACK client may be opened in the process: libjack frees the dead
    // server's clients then, this one among them.
    bool ServerGone() const { return serverGone_.load(); }
    // Xruns the server reported to this client so far. A message written in
    // a cycle that a reader missed never reaches it: a test that waits for
    // a message's effect in vain may send it again when this count grew
    // meanwhile (and only then).
    int Xruns() const { return xruns_.load(std::memory_order_acquire); }

private:
    static int Process(jack_nframes_t frames, void* arg);
    // The ring: Send is its one writer, the process callback its one reader.
    void RingWrite(const char* bytes, size_t size, size_t at);
    void RingRead(char* bytes, size_t size, size_t at) const;
    static void OnShutdown(jack_status_t, const char*, void* arg);
    static int OnXrun(void* arg);

    jack_client_t* client_ = nullptr;
    std::vector<jack_port_t*> ports_;
    // The messages Send queued and the process callback has not taken yet:
    // bytes ringWritten_ - ringRead_ of the ring, both counts ever-growing.
    // Ordered by the two atomics alone, which ThreadSanitizer sees (libjack's
    // ring buffer orders with barriers it does not see: every message would
    // be reported, and the first report, symbolised inside the process
    // callback, held it past its period).
    static constexpr size_t RingSize = size_t{1} << 20;
    std::vector<char> ring_ = std::vector<char>(RingSize);
    std::atomic<size_t> ringWritten_{0};
    std::atomic<size_t> ringRead_{0};
    int maxPerPeriod_;
    std::atomic<uint64_t> written_{0};
    std::atomic<bool> connected_[16] = {};  // as the last cycle saw them
    std::atomic<uint64_t> cycles_{0};         // cycles whose connections are in connected_
    std::atomic<int64_t> lastWriteNs_{0};
    std::atomic<jack_nframes_t> lastWriteFrame_{0};
    // Set when the server went away: libjack then frees the client itself at
    // the next jack_client_open() of the process, so it is not closed here.
    std::atomic<bool> serverGone_{false};
    std::atomic<int> xruns_{0};
};
