#pragma once
// A fixed ring of jobs between exactly one producer thread and one consumer thread. Neither side takes
// a lock: each index is written by one side only and read by the other. One slot always stays free to
// tell a full ring from an empty one, so a ring of capacity N holds N - 1 elements.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace Corvanta {

template <class T> class LocklessQueue_SPSC {
public:
    // Indices are 16-bit, so the capacity is at most 65536; below 2 nothing fits.
    explicit LocklessQueue_SPSC(uint32_t capacity)
        : slots_(std::make_unique<T[]>(std::clamp<uint32_t>(capacity, 1, 65536))),
          capacity_(std::clamp<uint32_t>(capacity, 1, 65536)) {}
    LocklessQueue_SPSC(const LocklessQueue_SPSC&) = delete;
    LocklessQueue_SPSC& operator=(const LocklessQueue_SPSC&) = delete;

    // Producer side. False (and the element untouched) when the ring is full.
    bool push(T&& element) {
        const uint16_t next = advance(writeIndex_.load(std::memory_order_relaxed));
        if (next == readIndex_.load(std::memory_order_acquire)) return false;
        slots_[next] = std::move(element);
        writeIndex_.store(next, std::memory_order_release);
        return true;
    }
    bool push(const T& element) {
        T copy(element);
        return push(std::move(copy));
    }

    // Consumer side. False when the ring is empty.
    bool pop(T& element) {
        const uint16_t read = readIndex_.load(std::memory_order_relaxed);
        if (read == writeIndex_.load(std::memory_order_acquire)) return false;
        const uint16_t next = advance(read);
        element = std::move(slots_[next]);
        readIndex_.store(next, std::memory_order_release);
        return true;
    }

    uint32_t capacity() const { return capacity_; }
    // A snapshot; exact only when neither side is active.
    bool empty() const {
        return readIndex_.load(std::memory_order_acquire) == writeIndex_.load(std::memory_order_acquire);
    }

private:
    uint16_t advance(uint16_t index) const {
        const uint32_t next = static_cast<uint32_t>(index) + 1;
        return next >= capacity_ ? 0 : static_cast<uint16_t>(next);
    }

    std::unique_ptr<T[]> slots_;
    uint32_t capacity_;
    std::atomic<uint16_t> writeIndex_{0};
    std::atomic<uint16_t> readIndex_{0};
};

} // namespace Corvanta
