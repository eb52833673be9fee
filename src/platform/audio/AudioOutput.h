// The program's single output stream, shared by every MediaPlayer.
//
// It is opened on first use and kept for the whole run: JACK when a server is
// running, otherwise PulseAudio, otherwise ALSA's default device, otherwise a
// clocked silent output that consumes frames in real time so that positions
// and end reports behave as with a device.
//
// A sound server may be slow, or alive but hung. The real outputs are
// therefore opened by a thread of its own, the prober, which may wait for a
// server as long as it takes; the GUI thread never does. At the first use the
// GUI thread gives the prober a bounded time (kServerCallWait) to come up with
// a real output, then takes the silent one. While the silent output is in use
// (or the stream died) the prober keeps trying the real outputs, a few times
// a second, and one that opens takes over as soon as nothing plays. When the
// output dies while a sound plays, that sound ends, and the next Open or Play
// puts the silent output in its place at once.
//
// The output callback mixes the voices placed in a fixed table of slots. It
// never locks, allocates, reads a file or talks to Qt: it reads each voice's
// ring, publishes the position and flags the end through atomics. A voice
// taken out of the mix (Stop, Close, or another sound cutting in) is never
// cut dead, which would click: the callback ramps it down to silence over
// kFadeMs, then lets it go; a sound started meanwhile plays at once, over
// that fading tail. Only the
// stream in use calls it; a stream that is being replaced or was given up
// outputs silence, and a callback that finds another one still mixing (a
// given-up stream's late callback) outputs silence too, so the voices' rings
// never have two readers.
//
// An output may have a pre-listen bus besides (cue): JACK's ports "cue_1"
// and "cue_2", or with PulseAudio and ALSA a stream of its own on the ALSA
// device chosen for it (SetCueDevice; its callback plays what the main
// callback hands over through a ring, CueRing.h). The voices of that bus are mixed in the same callback into
// the cue buffer the stream gives; the plays on air never touch them and
// they never touch the plays on air. A stream without a cue bus mixes them
// into nowhere (a cue that played when its output went on).
//
// The output can also be given a backend of the caller's own (useBackend):
// PullOutput runs the mix on a plain buffer, with no device and no clock.
#pragma once

#include "OutputBackend.h"

#include <QString>
#include <QStringList>
#include <array>
#include <string>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

struct VoiceCore;
class SoundStarter;

class AudioOutput {
public:
    static constexpr int kChannels = 2;
    static constexpr int kSlots = 32;
    // How long a voice taken out of the mix takes to fade to silence.
    static constexpr int kFadeMs = 4;

    // The shared output, created on the first call. Never destroyed before
    // the process ends (the stream is closed at exit).
    static AudioOutput& instance();

    // Makes sure a live stream exists. Called by Open and Play on the GUI
    // thread; never waits for a sound server, except at the first call, which
    // gives the real outputs up to kServerCallWait. A dead stream is replaced
    // by a real output the prober has ready, or else by the silent output.
    void ensureOpen();

    QString name() const;
    // What the output in use is, for display. Never waits: false when the
    // output is being opened or closed right now (ask again later).
    bool peekState(OutputState* state) const;
    int sampleRate() const { return m_rate.load(std::memory_order_acquire); }
    int periodFrames() const { return m_period.load(std::memory_order_acquire); }

    // True while the stream's callback keeps being called (always, for an
    // output driven by its user, unless it failed).
    bool alive() const;
    // The output in use has a pre-listen bus (any thread, never waits).
    bool hasCue() const { return m_cueBus.load(std::memory_order_acquire); }
    // The ALSA device of the pre-listen output of PulseAudio and ALSA, as
    // CueDevices names it (empty: none). Never waits: the opening thread
    // opens it on the output in use (and on every output it opens later).
    void SetCueDevice(const QString& device);
    // The ALSA devices a pre-listen output may go to. Probes the devices:
    // never on the window's thread.
    static QStringList CueDevices();

    // Puts the given backend to use in place of the current output, which is
    // closed; a backend that is not replaceable() stays in use for the rest
    // of the run, unless it fails. The backend must be started; it is live
    // when this returns.
    void useBackend(std::unique_ptr<OutputBackend> backend);
    // Frames of a fade at the current rate.
    int fadeFrames() const { return m_fadeFrames.load(std::memory_order_acquire); }

    // Puts a voice in the mix; false when every slot is taken.
    bool attach(const std::shared_ptr<VoiceCore>& v);
    // Takes a voice out of the mix: from the next callback on, the voice
    // fades to silence over kFadeMs and the callback then lets it go; its
    // position and end flag no longer move. Waits (bounded) only for a
    // callback that is mixing right now. When that callback does not come
    // back in time the voice is cut from the mix at once instead, and kept
    // until that callback is over. The output keeps the voice as long as the
    // callback may read it; it must never be attached again.
    void detach(const std::shared_ptr<VoiceCore>& v);

    // Called by the stream in use from its realtime thread. A JACK output
    // gives the number of its process cycle and where in the period these
    // frames begin, so that a note read in the same cycle starts at its own
    // frame (SoundStarter); other outputs give 0. cue: the pre-listen bus's
    // buffer (interleaved stereo, frames long), null for a stream without.
    void render(float* out, unsigned frames, std::uint64_t jackCycle = 0, unsigned cycleOffset = 0,
                float* cue = nullptr) noexcept;
    // For an output driven by its user, before render: waits until every
    // voice that plays has frames decoded (or its last frame), at most
    // timeout. Takes the lock of the GUI side: never on a realtime thread.
    void waitDecoded(unsigned frames, std::chrono::milliseconds timeout) const;
    // Called by a backend (any thread) when its stream reports a fatal error.
    void markFailed() noexcept { m_failed.store(true, std::memory_order_release); }

    std::uint64_t renderCycles() const { return m_cycles.load(std::memory_order_relaxed); }

    // Any thread, never waits: the mix goes on (positions, ends, starts)
    // but the output carries silence (a backup machine following its main);
    // the level moves over kFadeMs either way.
    void SetMuted(bool muted) { m_muted.store(muted, std::memory_order_relaxed); }
    bool Muted() const { return m_muted.load(std::memory_order_relaxed); }

    // Takes a voice out of the mix as detach does, found by its address
    // (nothing when it is not in the mix).
    void detachRaw(const VoiceCore* v);

private:
    friend class SoundStarter;
    // Output callback: every voice that plays, other than keep, is taken out
    // of the mix; it plays on for `at` frames of this cycle, then fades, over
    // fadeLength frames (0: kFadeMs). With shorten, the voices fading out of
    // the mix already are cut down to kFadeMs too (Stop stops at once).
    void cutOthers(const VoiceCore* keep, unsigned at, std::uint32_t fadeLength = 0, bool shorten = false) noexcept;
    // Output callback: every voice that plays fades to silence over length
    // frames while it plays on (an operator's fade-out); false when none plays.
    bool rampAll(std::uint32_t length) noexcept;
    // Output callback: the mix scaled to the muted or open level.
    void applyMute(float* out, unsigned frames) noexcept;
    // Output callback: cutOthers for the pre-listen bus alone (kFadeMs).
    void cutCue(const VoiceCore* keep, unsigned at) noexcept;
    // Output callback: one voice's share of the mix, into dst.
    void mixVoice(std::atomic<VoiceCore*>& slot, VoiceCore* v, float* dst, unsigned frames,
                  std::uint32_t fadeLength) noexcept;

    // A voice taken out of the mix while a callback was still mixing: kept
    // until that callback is over (m_seq moved on from seq).
    struct Buried {
        std::shared_ptr<VoiceCore> voice;
        std::uint64_t seq;
    };

    AudioOutput() = default;
    void startProberLocked();
    void closeResumedLocked(std::unique_lock<std::mutex>& lock);
    void probeLoop();
    std::unique_ptr<OutputBackend> openReal(bool withJack, bool withOthers);
    bool jackClosingLocked() const;
    // puts m_ready to use when no live output is in use, or the silent one
    // is and nothing plays (always when evenPlaying)
    bool installReadyLocked(bool evenPlaying);
    void installLocked(std::unique_ptr<OutputBackend> backend);
    void closeLocked(bool streamDied);
    // lets go of the voices whose fade is over, and of the detached voices
    // no callback reads any more
    void sweepLocked();
    void sweepGraveyardLocked();
    bool anyVoiceLocked() const;
    // true when no callback reads the cleared slots any more; otherwise
    // *busySeq is the value of m_seq the callback still mixing started with
    bool waitQuiescent(std::chrono::milliseconds timeout, std::uint64_t* busySeq) const;
    static std::int64_t nowNs() noexcept;
    static void closeAtExit();

    mutable std::mutex m_mutex; // GUI side only; the callback never takes it
    std::unique_ptr<OutputBackend> m_backend;
    bool m_silent = false;
    struct Abandoned {
        std::unique_ptr<OutputBackend> backend;
        std::int64_t sinceNs;
    };
    std::vector<Abandoned> m_abandoned; // given up as dead; freed only once closed for sure
    std::unique_ptr<OutputBackend> m_ready; // a real output opened while a sound played on the silent one
    bool m_proberStarted = false;
    bool m_exiting = false;
    std::uint64_t m_attempts = 0;           // attempts of the prober that ended
    std::condition_variable m_probeCv;      // wakes the prober (with m_mutex)
    std::condition_variable m_stateCv;      // an attempt ended (with m_mutex)
    QString m_name;
    std::array<std::shared_ptr<VoiceCore>, kSlots> m_owners{}; // keeps attached voices alive
    std::vector<Buried> m_graveyard;                           // detached without the callback's ack

    std::array<std::atomic<VoiceCore*>, kSlots> m_slots{};
    std::atomic<bool> m_mixing{false};      // a callback is inside the mix
    std::atomic<bool> m_muted{false};       // SetMuted
    float m_muteLevel = 1.0f;               // the mixer's: where the mute's ramp has come to
    std::atomic<std::uint64_t> m_seq{0};    // odd while the callback mixes
    std::atomic<std::uint64_t> m_cycles{0};
    std::atomic<std::int64_t> m_lastCallbackNs{0};
    std::atomic<std::int64_t> m_openedNs{0};
    std::atomic<bool> m_failed{false};
    std::atomic<bool> m_unclocked{false};   // the output in use is driven by its user
    std::atomic<std::uint32_t> m_fadeFrames{48000 * kFadeMs / 1000};
    std::atomic<int> m_rate{48000};
    std::atomic<int> m_period{256};
    std::atomic<SoundStarter*> m_starter{nullptr};  // starts sounds inside the mix
    std::atomic<bool> m_cueBus{false};      // the output in use has a pre-listen bus
    std::string m_cueDevice;                // wanted for it (PulseAudio, ALSA), under m_mutex
    // where the cue voices play when the stream has no cue bus (the mixer's)
    static constexpr unsigned kCueScratch = 1024;
    float m_cueScratch[kCueScratch * kChannels] = {};
};
