#pragma once
// A value behind its own mutex. Readers get a copy, so they never hold the lock longer than the copy
// takes and never wait for whoever produces the next value.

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

    void set(const T& value) {
        std::lock_guard<std::mutex> lock(_mutex);
        _value = value;
    }

    GetterSetterThreadSafe& operator=(const T& value) {
        set(value);
        return *this;
    }

private:
    T _value;
    mutable std::mutex _mutex;
};
