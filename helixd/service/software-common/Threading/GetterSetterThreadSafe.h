#pragma once
// A value behind its own mutex. Readers get a copy, so they never hold the lock longer than the copy
// takes and never wait for whoever produces the next value.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

template <class T> class GetterSetterThreadSafe {
public:
    explicit GetterSetterThreadSafe(T initial) : _value(std::move(initial)) {}

    GetterSetterThreadSafe(const GetterSetterThreadSafe&) = delete;
    GetterSetterThreadSafe& operator=(const GetterSetterThreadSafe&) = delete;

    T get() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _value;
    }

    // A copy and the version it belongs to, taken together.
    std::pair<T, uint64_t> getWithVersion() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return {_value, _version.load(std::memory_order_relaxed)};
    }

    // Grows by one with every set, so a reader can tell without a copy whether the value changed.
    uint64_t version() const { return _version.load(std::memory_order_acquire); }

    void set(const T& value) {
        std::lock_guard<std::mutex> lock(_mutex);
        _value = value;
        _version.fetch_add(1, std::memory_order_release);
    }

    GetterSetterThreadSafe& operator=(const T& value) {
        set(value);
        return *this;
    }

private:
    T _value;
    std::atomic<uint64_t> _version{0};
    mutable std::mutex _mutex;
};
