// The program's one JACK client, "Spotdeck": the sound output's two ports and
// the MIDI input's ports live on it, so that one process thread serves them
// all and one shutdown notice reaches them all.
//
// Users hold the client (Hold/Release) and hang a JackHook on it (Attach/
// Detach). The process callback calls the MIDI hooks first, then the sound
// output's, so that whatever the MIDI side learns in a cycle is there for the
// mix of the same cycle. Hold, Release and every call a user makes on the
// client may wait for the server (a hung server waits for ever): they are
// only ever made on a thread that may wait, never on the GUI thread.
#pragma once

#include <jack/jack.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace spotdeck::jack {

class JackHook {
public:
    virtual ~JackHook() = default;
    // On the process thread, each cycle.
    virtual void Process(jack_nframes_t frames) noexcept = 0;
    // The server changed its period (on a thread of libjack).
    virtual void PeriodChanged(jack_nframes_t) noexcept {}
    // The server went away or shut the client out (on a thread of libjack).
    virtual void ServerGone() noexcept {}
};

class SharedClient {
public:
    // Opens and activates the client, or takes another hold on the one open.
    // Null when no server runs (no server is ever started) or the client
    // cannot be set up; `why` then tells why.
    static SharedClient* Hold(std::string* why = nullptr);
    // Drops a hold; the last one deactivates and closes the client. A client
    // whose server went away is never closed: libjack frees it itself at the
    // next jack_client_open of the process, and a close racing that would
    // touch freed memory. Such a client is kept, never freed.
    void Release();

    jack_client_t* Client() const noexcept { return m_client; }
    bool Gone() const noexcept { return m_gone.load(std::memory_order_acquire); }
    // Time (CLOCK_MONOTONIC, ns) of the last process cycle.
    std::int64_t LastCycleNs() const noexcept { return m_cycleNs.load(std::memory_order_relaxed); }
    // The number of the process cycle under way (on the process thread:
    // this cycle's; it starts at 1).
    std::uint64_t Cycle() const noexcept { return m_cycle.load(std::memory_order_relaxed); }

    // Hangs a hook on the callbacks; `mix` is the sound output's, called
    // after the others. No call into libjack. False when all places are taken.
    bool Attach(JackHook* hook, bool mix);
    // Takes the hook off; returns once no callback can reach it any more.
    // No call into libjack.
    void Detach(JackHook* hook);

private:
    SharedClient() = default;
    static int OnProcess(jack_nframes_t frames, void* arg);
    static int OnBufferSize(jack_nframes_t frames, void* arg);
    static void OnShutdown(jack_status_t, const char*, void* arg);
    void Enter() noexcept { m_inside.fetch_add(1, std::memory_order_seq_cst); }
    void Leave() noexcept { m_inside.fetch_sub(1, std::memory_order_release); }
    // Calls f on each hook in place (the mix's last, or first when
    // mixFirst), inside Enter/Leave.
    template <class F>
    void EachHook(bool mixFirst, F f) noexcept
    {
        Enter();
        for (int k = 0; k < kHooks; ++k)
            if (JackHook* hook = m_hooks[mixFirst ? kHooks - 1 - k : k].load(std::memory_order_seq_cst))
                f(hook);
        Leave();
    }

    static constexpr int kHooks = 16;  // the last place is the mix's

    jack_client_t* m_client = nullptr;
    int m_holds = 0;  // under the module's lock
    std::atomic<JackHook*> m_hooks[kHooks] = {};
    std::atomic<int> m_inside{0};
    std::atomic<bool> m_gone{false};
    std::atomic<std::int64_t> m_cycleNs{0};
    std::atomic<std::uint64_t> m_cycle{0};
};

}  // namespace spotdeck::jack
