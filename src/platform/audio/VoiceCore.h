// What the output callback sees of one open file: a single-producer,
// single-consumer ring of interleaved stereo float frames at the output's
// rate, and the atomics through which the callback publishes the position and
// the end of the sound. The decoder thread is the only writer of the ring,
// the output callback the only reader.
//
// A voice taken out of the mix is not cut: the callback fades it out over a
// few milliseconds (fade), reading on from where the play stopped, then lets
// it go (faded). Such a voice is never put in the mix again.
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
        // done first: when it is set, writePos read after it is final
        const bool done = decoderDone.load(std::memory_order_acquire);
        const auto w = writePos.load(std::memory_order_acquire);
        auto r = readPos.load(std::memory_order_relaxed);
        const auto n = std::uint32_t(std::min<std::uint64_t>(w - r, frames));
        for (std::uint32_t i = 0; i < n; ++i, ++r) {
            const auto idx = std::size_t(r & mask) * 2;
            out[2 * i] += ring[idx];
            out[2 * i + 1] += ring[idx + 1];
        }
        readPos.store(r, std::memory_order_release);
        played.store(played.load(std::memory_order_relaxed) + n, std::memory_order_release);
        if (done && r == w)
            ended.store(true, std::memory_order_release);
        else if (n < frames)
            underruns.fetch_add(1, std::memory_order_relaxed);
    }

    // Mixes the next frames of the ring into out, scaled down along a
    // straight ramp from full level to zero over length frames: the gain of
    // the k-th frame of the fade is (length - 1 - k) / length. The position
    // and the end flag stay as they were when the fade was asked for. True
    // once the fade is over: all its frames mixed, or the ring ran dry (the
    // file ended within the fade), or the voice had ended.
    bool fade(float* out, std::uint32_t frames, std::uint32_t length) noexcept
    {
        if (fadeDone >= length || ended.load(std::memory_order_acquire))
            return true;
        const auto w = writePos.load(std::memory_order_acquire);
        auto r = readPos.load(std::memory_order_relaxed);
        const auto want = std::min(frames, length - fadeDone);
        const auto n = std::uint32_t(std::min<std::uint64_t>(w - r, want));
        const float step = 1.0f / float(length);
        for (std::uint32_t i = 0; i < n; ++i, ++r) {
            const float gain = float(length - 1 - fadeDone - i) * step;
            const auto idx = std::size_t(r & mask) * 2;
            out[2 * i] += ring[idx] * gain;
            out[2 * i + 1] += ring[idx + 1] * gain;
        }
        readPos.store(r, std::memory_order_release);
        fadeDone += n;
        return fadeDone >= length || n < want;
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
};
