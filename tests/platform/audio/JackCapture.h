// A JACK client of the sound tests that records what the player sends.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include <jack/jack.h>

namespace audiotest {

// A JACK client with two input ports recording into a preallocated buffer.
class JackCapture {
public:
    explicit JackCapture(double maxSeconds = 30.0);
    ~JackCapture();
    bool isOpen() const { return m_client != nullptr; }
    int rate() const { return m_rate; }
    jack_client_t* client() const { return m_client; }
    // Connects the main output ports of the client whose name starts with
    // prefix (its pre-listen ports "cue_1" and "cue_2" left out); returns
    // how many connections were made.
    int connectFrom(const char* clientPrefix);
    // Connects the two ports named in full ("client:port"); returns how many
    // connections were made.
    int connectPorts(const char* left, const char* right);
    void start();                 // clears and records
    std::vector<float> stop();    // interleaved stereo
    std::vector<float> peek() const;   // what was recorded so far, recording on
    std::size_t frames() const { return m_frames.load(); } // recorded so far
    // The server's frame time of the first frame recorded (valid once a
    // frame was).
    jack_nframes_t startFrame() const { return m_startFrame.load(std::memory_order_acquire); }
    // Cycles of the recording that did not follow the previous one (the
    // server skipped this client), and xruns the server reported meanwhile:
    // a recording with either is not a faithful copy of what was sent.
    int skippedCycles() const { return m_skipped.load(); }
    // (the xruns from the last start() to now, notices that came after the
    // stop() included)
    int xruns() const { return m_xruns.load() - m_xrunsBefore.load(); }

private:
    static int process(jack_nframes_t n, void* self);
    static int xrun(void* self);
    jack_client_t* m_client = nullptr;
    jack_port_t* m_in[2] = {nullptr, nullptr};
    std::unique_ptr<float[]> m_buf;
    std::size_t m_capacity = 0; // frames
    std::atomic<std::size_t> m_frames{0};
    std::atomic<bool> m_recording{false};
    std::atomic<int> m_skipped{0};
    std::atomic<int> m_xruns{0};         // since the client opened
    std::atomic<int> m_xrunsBefore{0};   // m_xruns at the last start()
    std::atomic<jack_nframes_t> m_startFrame{0};
    std::atomic<unsigned> m_generation{0};       // bumped by each start()
    std::atomic<unsigned> m_seenGeneration{0};   // as the last cycle over saw it
    jack_nframes_t m_nextCycle = 0; // process thread only
    bool m_firstCycle = true;
    int m_rate = 0;
};

} // namespace audiotest
