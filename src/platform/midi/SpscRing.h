// Bounded lock-free queue for one producer thread and one consumer thread.
// Slots hold plain values; nothing is allocated after construction. The
// producer only ever writes tail_, the consumer only ever writes head_.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

namespace spotdeck::midi {

template <typename T, std::size_t N>
class SpscRing {
    static_assert(N > 0 && (N & (N - 1)) == 0, "capacity must be a power of two");
    static_assert(N <= (std::size_t{1} << 31), "counters must not overtake each other");
    static_assert(std::is_trivially_copyable_v<T>, "slots hold plain values");

public:
    static constexpr std::size_t Capacity = N;

    // Producer side. Returns false (and leaves the queue alone) when full.
    bool Push(const T& value) noexcept
    {
        const uint32_t tail = tail_.load(std::memory_order_relaxed);
        const uint32_t head = head_.load(std::memory_order_acquire);
        if (tail - head >= N)
            return false;
        slots_[tail & (N - 1)] = value;
        tail_.store(tail + 1, std::memory_order_release);
        return true;
    }

    // Consumer side. Returns false when empty.
    bool Pop(T& out) noexcept
    {
        const uint32_t head = head_.load(std::memory_order_relaxed);
        const uint32_t tail = tail_.load(std::memory_order_acquire);
        if (head == tail)
            return false;
        out = slots_[head & (N - 1)];
        head_.store(head + 1, std::memory_order_release);
        return true;
    }

    // Consumer side: forgets everything queued so far.
    void Clear() noexcept
    {
        head_.store(tail_.load(std::memory_order_acquire), std::memory_order_release);
    }

    // Exact on the consumer side; a snapshot anywhere else.
    std::size_t Size() const noexcept
    {
        const uint32_t head = head_.load(std::memory_order_acquire);
        const uint32_t tail = tail_.load(std::memory_order_acquire);
        return static_cast<std::size_t>(tail - head);
    }

private:
    alignas(64) std::atomic<uint32_t> head_{0};
    alignas(64) std::atomic<uint32_t> tail_{0};
    alignas(64) std::array<T, N> slots_{};
};

}  // namespace spotdeck::midi
