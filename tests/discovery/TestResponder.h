#pragma once
// A multicast discovery responder on its own thread, answering either with a broker's specifier
// (through oMulticastResponder_Serve, silent while none is set) or with arbitrary raw bytes.

#include "discovery/oLinkSpec.h"
#include "discovery/oMulticastResponder.h"
#include "test_wait/Eventually.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

class TestResponder {
public:
    TestResponder() : responder_(oMulticastResponder_Open()) {
        if (responder_) thread_ = std::thread([this] { run(); });
    }
    ~TestResponder() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        oMulticastResponder_Close(&responder_);
    }
    TestResponder(const TestResponder&) = delete;
    TestResponder& operator=(const TestResponder&) = delete;

    bool open() const { return responder_ != nullptr; }
    unsigned slot() const { return oMulticastResponder_Slot(responder_); }

    // Each change returns once the responder's loop works with it, so no request that comes later is
    // answered the old way.
    void answerWith(const linkSpec& spec) {
        change([&] {
            spec_ = spec;
            raw_.reset();
        });
    }
    void answerWithBytes(std::vector<unsigned char> bytes) {
        change([&] {
            raw_ = std::move(bytes);
            spec_.reset();
        });
    }
    void beSilent() {
        change([&] {
            raw_.reset();
            spec_.reset();
        });
    }
    int answersSent() const { return answers_; }
    // True once at least n answers went out (the requester may see an answer before it is counted).
    bool waitForAnswers(int n) const {
        return helix::testwait::eventually([&] { return answers_ >= n; });
    }

private:
    template <typename F> void change(F&& update) {
        int wanted;
        {
            std::lock_guard lock(mutex_);
            update();
            wanted = ++generation_;
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (open() && seenGeneration_ < wanted && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    void run() {
        while (!stop_) {
            std::optional<linkSpec> spec;
            std::optional<std::vector<unsigned char>> raw;
            {
                std::lock_guard lock(mutex_);
                spec = spec_;
                raw = raw_;
                seenGeneration_ = generation_;
            }
            if (raw) {
                if (oMulticastResponder_AwaitRequest(responder_, 50) &&
                    oMulticastResponder_Answer(responder_, raw->data(), raw->size()) ==
                        static_cast<long>(raw->size()))
                    ++answers_;
            } else if (oMulticastResponder_Serve(responder_, spec ? &*spec : nullptr, 50)) {
                ++answers_;
            }
        }
    }

    oMulticastResponder* responder_;
    std::mutex mutex_;
    std::optional<linkSpec> spec_;
    std::optional<std::vector<unsigned char>> raw_;
    int generation_ = 0;
    std::atomic<int> seenGeneration_{0};
    std::atomic<bool> stop_{false};
    std::atomic<int> answers_{0};
    std::thread thread_;
};
