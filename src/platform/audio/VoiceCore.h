// What the output callback sees of one open file: a single-producer,
// single-consumer ring of interleaved stereo float frames at the output's
// rate, and the atomics through which the callback publishes the position and
// the end of the sound. The decoder thread is the only writer of the ring,
// the output callback the only reader.
//
// A voice taken out of the mix is not cut: the callback fades it out over a
// few milliseconds (fade), reading on from where the play stopped, then lets
// it go (faded). Such a voice is never put in the mix again.
//
// A voice started by the output callback itself (a note, or a card fired
// from a head: see SoundStarter) waits in the mix idle until then; it plays
// the head, the first frames of the sound decoded in advance, from the frame
// of the cycle where the start fell, and then the ring, which the decoder
// fills from where the head ends.
//
// A voice of the pre-listen bus (cue) is mixed into the output's cue ports
// instead of the main ones, and nothing done to the plays on air (a start
// cutting in, Stop, a fade-out) touches it; only the cue's own commands do.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>

struct VoiceCore {
    // capacity is rounded up to a power of two
    VoiceCore(std::uint32_t minFrames, int rate) : deviceRate(rate)
    {
        capacity = 1;
        while (capacity < minFrames)
            capacity <<= 1;
        mask = capacity - 1;
        ring = std::make_unique<float[]>(std::size_t(capacity) * 2);
    }

    // --- producer side (the decoder thread; the GUI thread only before that
    // thread starts) ---
    std::uint32_t freeFrames() const noexcept
    {
        const auto used = writePos.load(std::memory_order_relaxed) - readPos.load(std::memory_order_acquire);
        return capacity - std::uint32_t(used);
    }
    std::uint32_t bufferedFrames() const noexcept
    {
        return std::uint32_t(writePos.load(std::memory_order_relaxed) - readPos.load(std::memory_order_acquire));
    }
    // Writes up to n frames; returns how many fit.
    std::uint32_t write(const float* stereo, std::uint32_t n) noexcept
    {
        n = std::min(n, freeFrames());
        auto w = writePos.load(std::memory_order_relaxed);
        for (std::uint32_t i = 0; i < n; ++i, ++w) {
            const auto idx = std::size_t(w & mask) * 2;
            ring[idx] = stereo[2 * i];
            ring[idx + 1] = stereo[2 * i + 1];
        }
        writePos.store(w, std::memory_order_release);
        return n;
    }
    // Only while neither the callback nor the decoder thread touches the voice.
    void reset() noexcept
    {
        writePos.store(0, std::memory_order_relaxed);
        readPos.store(0, std::memory_order_relaxed);
        played.store(0, std::memory_order_relaxed);
        underruns.store(0, std::memory_order_relaxed);
        decoderDone.store(false, std::memory_order_relaxed);
        fadeAsked.store(false, std::memory_order_relaxed);
        faded.store(false, std::memory_order_relaxed);
        fadeDone = 0;
        fadeDelay = 0;
        fadeLength = 0;
        fadeFrom = 1.0f;
        fadeStarted = false;
        gain = 1.0f;
        rampLength = rampDone = 0;
        rampOver = false;
        head = nullptr;
        headFrames = headPos = startDelay = 0;
        cut.store(false, std::memory_order_relaxed);
        ended.store(false, std::memory_order_release);
    }
    // Frames the callback can read now (any thread).
    std::uint32_t available() const noexcept
    {
        return std::uint32_t(writePos.load(std::memory_order_acquire) - readPos.load(std::memory_order_acquire));
    }

    // --- consumer side (output callback): mixes into out, never blocks ---
    void consume(float* out, std::uint32_t frames) noexcept
    {
        if (ended.load(std::memory_order_acquire))
            return;
        if (startDelay > 0) {
            const auto d = std::min(startDelay, frames);
            startDelay -= d;
            out += std::size_t(d) * 2;
            frames -= d;
        }
        // done first: when it is set, writePos read after it is final
        const bool done = decoderDone.load(std::memory_order_acquire);
        std::uint32_t n;
        if (rampLength == 0) {
            n = pull(out, frames, gain, 0, 0.0f);
        } else {
            // the k-th frame of the ramp plays at (rampLength - 1 - k) / rampLength
            n = pull(out, frames, gain, std::int64_t(rampLength) - 1 - std::int64_t(rampDone), 1.0f / float(rampLength));
            rampDone = std::uint32_t(std::min<std::uint64_t>(std::uint64_t(rampDone) + n, rampLength));
        }
        played.store(played.load(std::memory_order_relaxed) + n, std::memory_order_release);
        if (done && headPos >= headFrames &&
            readPos.load(std::memory_order_relaxed) == writePos.load(std::memory_order_acquire))
            ended.store(true, std::memory_order_release);
        else if (n < frames)
            underruns.fetch_add(1, std::memory_order_relaxed);
    }

    // Mixes the next frames of the ring into out, scaled down along a
    // straight ramp from the level the voice had when it was taken out (its
    // trim, times where its fade-out had come to) to zero over length frames
    // (fadeLength when set, else the output's own): the gain of the k-th
    // frame of the fade is level * (length - 1 - k) / length. The position
    // and the end flag stay as they were when the fade was asked for. True
    // once the fade is over: all its frames mixed, or the ring ran dry (the
    // file ended within the fade), or the voice had ended.
    bool fade(float* out, std::uint32_t frames, std::uint32_t length) noexcept
    {
        if (fadeLength != 0)
            length = fadeLength;
        if (!fadeStarted) {
            fadeFrom = level();
            fadeStarted = true;
        }
        if (fadeDone >= length || ended.load(std::memory_order_acquire) || startDelay > 0)
            return true;
        const auto want = std::min(frames, length - fadeDone);
        const auto n = pull(out, want, fadeFrom, std::int64_t(length) - 1 - std::int64_t(fadeDone), 1.0f / float(length));
        fadeDone += n;
        return fadeDone >= length || n < want;
    }

    // Output callback: the level the next frame plays at (trim and fade-out).
    float level() const noexcept
    {
        if (rampLength == 0)
            return gain;
        if (rampDone >= rampLength)
            return 0.0f;
        return gain * float(rampLength - 1 - rampDone) / float(rampLength);
    }
    // Output callback, on a voice that plays: it fades to silence over
    // length frames from its next frame on, and plays on silent after that
    // (rampDone reaches rampLength). A voice already fading keeps its fade.
    void startRamp(std::uint32_t length) noexcept
    {
        if (rampLength != 0)
            return;
        rampLength = std::max<std::uint32_t>(1, length);
        rampDone = 0;
    }
    // Output callback, on a voice fading out of the mix: what is left of
    // its fade, longer than length frames, is cut down to length frames,
    // from the level it has come to.
    void shortenFade(std::uint32_t length) noexcept
    {
        if (!fadeStarted) {
            if (fadeLength > length)
                fadeLength = length;
            return;
        }
        const std::uint32_t current = fadeLength != 0 ? fadeLength : length;
        if (current <= fadeDone || current - fadeDone <= length)
            return;
        fadeFrom = fadeFrom * float(current - 1 - fadeDone) / float(current);
        fadeDone = 0;
        fadeLength = length;
    }

    // Output callback, once, on a voice waiting idle in the mix: it plays
    // from the given frame of this cycle on, the head first.
    void start(const float* headFrames_, std::uint32_t headCount, std::uint32_t delay, float gain_ = 1.0f) noexcept
    {
        gain = gain_;
        head = headFrames_;
        headFrames = headCount;
        headPos = 0;
        startDelay = delay;
        idle.store(false, std::memory_order_release);
    }

    std::unique_ptr<float[]> ring;
    std::uint32_t capacity = 0;
    std::uint32_t mask = 0;
    const int deviceRate;

    alignas(64) std::atomic<std::uint64_t> writePos{0};
    alignas(64) std::atomic<std::uint64_t> readPos{0};
    alignas(64) std::atomic<std::uint64_t> played{0};   // frames really output
    std::atomic<std::uint32_t> underruns{0};
    std::atomic<bool> decoderDone{false};               // the last frame is in the ring
    std::atomic<bool> ended{false};                     // set by the callback once drained
    std::atomic<bool> lost{false};                      // ended because the output died
    std::atomic<std::uint64_t> playGen{0};              // nonzero while a play runs
    std::atomic<bool> fadeAsked{false};                 // taken out of the mix: fade, then let go
    std::atomic<bool> faded{false};                     // set by the callback once it let the voice go
    std::uint32_t fadeDone = 0;                         // frames of the fade mixed (the callback's alone)

    // A voice started by the callback (SoundStarter).
    std::atomic<bool> idle{false};                      // waits in the mix for its start: skipped
    std::atomic<bool> cut{false};                       // taken out by the callback for another sound
    std::uint32_t fadeDelay = 0;                        // frames of the cycle played before the fade (callback's)
    std::shared_ptr<const void> headHold;               // keeps the head alive; set once by the callback
    std::atomic<std::uint32_t> headLength{0};           // frames the head holds (any thread)
    // The pre-listen bus: set before the voice is put in the mix, never
    // changed afterwards.
    bool cue = false;

    // Levels (the callback's alone, once the voice is in the mix).
    float gain = 1.0f;                                  // the card's trim, as a factor
    std::uint32_t rampLength = 0;                       // a fade-out while on air (0: none)
    std::uint32_t rampDone = 0;                         // frames of it played
    bool rampOver = false;                              // its end was seen by the callback
    std::uint32_t fadeLength = 0;                       // this voice's fade out of the mix (0: the output's)
    float fadeFrom = 1.0f;                              // the level that fade starts from
    bool fadeStarted = false;

private:
    // The gain of the i-th frame mixed by one pull: level throughout when
    // per is 0, else level * (from - i) * per, never below zero.
    static float gainAt(float level, std::int64_t from, float per, std::uint32_t i) noexcept
    {
        if (per == 0.0f)
            return level;
        const std::int64_t k = from - std::int64_t(i);
        return k > 0 ? level * (float(k) * per) : 0.0f;
    }
    // Mixes up to n frames, from the head while it lasts, then from the
    // ring, at the gains gainAt gives; returns how many were there.
    std::uint32_t pull(float* out, std::uint32_t n, float level, std::int64_t from, float per) noexcept
    {
        std::uint32_t got = 0;
        if (headPos < headFrames) {
            const auto h = std::min(n, headFrames - headPos);
            const float* src = head + std::size_t(headPos) * 2;
            for (std::uint32_t i = 0; i < h; ++i) {
                const float g = gainAt(level, from, per, i);
                out[2 * i] += src[2 * i] * g;
                out[2 * i + 1] += src[2 * i + 1] * g;
            }
            headPos += h;
            got = h;
        }
        if (got < n) {
            const auto w = writePos.load(std::memory_order_acquire);
            auto r = readPos.load(std::memory_order_relaxed);
            const auto k = std::uint32_t(std::min<std::uint64_t>(w - r, n - got));
            float* dst = out + std::size_t(got) * 2;
            for (std::uint32_t i = 0; i < k; ++i, ++r) {
                const float g = gainAt(level, from, per, got + i);
                const auto idx = std::size_t(r & mask) * 2;
                dst[2 * i] += ring[idx] * g;
                dst[2 * i + 1] += ring[idx + 1] * g;
            }
            readPos.store(r, std::memory_order_release);
            got += k;
        }
        return got;
    }

    // the head (the callback's alone once started)
    const float* head = nullptr;
    std::uint32_t headFrames = 0;
    std::uint32_t headPos = 0;
    std::uint32_t startDelay = 0;                       // frames of this cycle before the sound starts
};
