#pragma once
// Waits for a condition that another thread brings about: checks it every 10 ms for up to 10 s, a
// generous bound for a loaded machine or a sanitizer build. True as soon as it holds.

#include <chrono>
#include <thread>

namespace linktest {

template <class Condition> bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace linktest
