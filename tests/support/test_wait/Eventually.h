#pragma once
// Waits for a condition that another thread brings about: true as soon as it holds, false if it still
// does not hold once the limit has passed. The limit only bounds a failing test, so it is generous for a
// loaded machine or a sanitizer build; the condition is looked at every millisecond, so a state that
// holds only briefly is still seen.

#include <chrono>
#include <thread>

namespace helix::testwait {

template <class Condition>
bool eventually(Condition condition, std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

} // namespace helix::testwait
