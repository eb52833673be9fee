// The pre-listen bus on a sound card of its own: the main output's callback
// mixes the cue bus as ever and writes its frames here; the cue stream's own
// callback reads them. One writer, one reader, no lock, no allocation after
// construction. The two cards' clocks drift apart: the reader skips ahead
// when more frames wait than it keeps, and plays silence for what did not
// come in time; what does not fit is dropped by the writer.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>

class CueRing {
public:
    static constexpr std::uint32_t kFrames = 16384;   // a power of two

    CueRing() : m_buf(new float[std::size_t(kFrames) * 2]()) {}

    // Writer (the main output's callback): n frames of interleaved stereo.
    void write(const float* stereo, std::uint32_t n) noexcept
    {
        const std::uint64_t w = m_write.load(std::memory_order_relaxed);
        const std::uint64_t r = m_read.load(std::memory_order_acquire);
        const std::uint32_t room = kFrames - std::uint32_t(w - r);
        const std::uint32_t k = std::min(n, room);
        for (std::uint32_t i = 0; i < k; ++i) {
            const std::size_t at = std::size_t((w + i) & (kFrames - 1)) * 2;
            m_buf[at] = stereo[2 * i];
            m_buf[at + 1] = stereo[2 * i + 1];
        }
        if (k < n)
            m_dropped.fetch_add(n - k, std::memory_order_relaxed);
        m_write.store(w + k, std::memory_order_release);
    }

    // Reader (the cue stream's callback): n frames into stereo, silence for
    // what is missing; frames beyond keep + n waiting are skipped first.
    void read(float* stereo, std::uint32_t n, std::uint32_t keep) noexcept
    {
        const std::uint64_t w = m_write.load(std::memory_order_acquire);
        std::uint64_t r = m_read.load(std::memory_order_relaxed);
        const std::uint64_t most = std::uint64_t(keep) + n;
        if (w - r > most) {
            m_skipped.fetch_add(w - r - most, std::memory_order_relaxed);
            r = w - most;
        }
        const std::uint32_t k = std::uint32_t(std::min<std::uint64_t>(w - r, n));
        for (std::uint32_t i = 0; i < k; ++i) {
            const std::size_t at = std::size_t((r + i) & (kFrames - 1)) * 2;
            stereo[2 * i] = m_buf[at];
            stereo[2 * i + 1] = m_buf[at + 1];
        }
        std::fill(stereo + std::size_t(k) * 2, stereo + std::size_t(n) * 2, 0.0f);
        if (k < n)
            m_short.fetch_add(n - k, std::memory_order_relaxed);
        m_read.store(r + k, std::memory_order_release);
    }

    std::uint64_t dropped() const noexcept { return m_dropped.load(std::memory_order_relaxed); }
    std::uint64_t skipped() const noexcept { return m_skipped.load(std::memory_order_relaxed); }
    std::uint64_t missing() const noexcept { return m_short.load(std::memory_order_relaxed); }

private:
    std::unique_ptr<float[]> m_buf;
    alignas(64) std::atomic<std::uint64_t> m_write{0};
    alignas(64) std::atomic<std::uint64_t> m_read{0};
    std::atomic<std::uint64_t> m_dropped{0}, m_skipped{0}, m_short{0};
};
