// The program's single output stream, shared by every MediaPlayer.
//
// It is opened on first use and kept for the whole run: JACK when a server is
// running, otherwise PulseAudio, otherwise ALSA's default device, otherwise a
// clocked silent output that consumes frames in real time so that positions
// and end reports behave as with a device. When the output dies (JACK server
// gone, device error) it is reopened by the next Open or Play.
//
// The output callback mixes the voices placed in a fixed table of slots. It
// never locks, allocates, reads a file or talks to Qt: it reads each voice's
// ring, publishes the position and flags the end through atomics.
#pragma once

#include <QString>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

struct VoiceCore;
class OutputBackend;

class AudioOutput {
public:
    static constexpr int kChannels = 2;
    static constexpr int kSlots = 32;

    // The shared output, created on the first call. Never destroyed before
    // the process ends (the stream is closed at exit).
    static AudioOutput& instance();

    // Makes sure a live stream exists, reopening it when it died. Called by
    // Open and Play on the GUI thread; cheap when the stream is fine.
    void ensureOpen();

    QString name() const;
    int sampleRate() const { return m_rate.load(std::memory_order_acquire); }
    int periodFrames() const { return m_period.load(std::memory_order_acquire); }

    // True while the stream's callback keeps being called.
    bool alive() const;

    // Puts a voice in the mix; false when every slot is taken.
    bool attach(const std::shared_ptr<VoiceCore>& v);
    // Takes a voice out of the mix and waits (bounded) until the callback no
    // longer reads it. When the callback does not come back in time the voice
    // is kept aside until the output is reopened, so it is never freed while
    // it might still be read; then false is returned.
    bool detach(const std::shared_ptr<VoiceCore>& v);

    // Called by the backends from their realtime thread.
    void render(float* out, unsigned frames) noexcept;
    // Called by a backend (any thread) when its stream reports a fatal error.
    void markFailed() noexcept { m_failed.store(true, std::memory_order_release); }

    std::uint64_t renderCycles() const { return m_cycles.load(std::memory_order_relaxed); }

private:
    AudioOutput() = default;
    void openLocked();
    void closeLocked(bool streamDied);
    bool waitQuiescent(std::chrono::milliseconds timeout) const;
    static std::int64_t nowNs() noexcept;
    static void closeAtExit();

    mutable std::mutex m_mutex; // GUI side only; the callback never takes it
    std::unique_ptr<OutputBackend> m_backend;
    std::vector<std::unique_ptr<OutputBackend>> m_abandoned; // closed badly, never freed
    QString m_name;
    std::array<std::shared_ptr<VoiceCore>, kSlots> m_owners{}; // keeps attached voices alive
    std::vector<std::shared_ptr<VoiceCore>> m_graveyard;       // detached without the callback's ack

    std::array<std::atomic<VoiceCore*>, kSlots> m_slots{};
    std::atomic<std::uint64_t> m_seq{0};    // odd while the callback runs
    std::atomic<std::uint64_t> m_cycles{0};
    std::atomic<std::int64_t> m_lastCallbackNs{0};
    std::atomic<std::int64_t> m_openedNs{0};
    std::atomic<bool> m_failed{false};
    std::atomic<int> m_rate{48000};
    std::atomic<int> m_period{256};
};
