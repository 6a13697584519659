#include "broker/oResponderThread.h"

#include "discovery/oMulticastResponder.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

struct oResponderEntry {
    oMulticastResponder* responder;
    oResponderAnswerFn answerOf;
    void* reference;
};

namespace {

// How long the thread pauses after a poll that failed for want of memory, before it tries again.
constexpr auto kPollFailurePause = std::chrono::milliseconds(100);

// One run of the thread, from its first entry to its last: its own stop flag and wake-up descriptor, so a
// run that is ending never takes the wake-ups meant for the next one.
struct Run {
    bool stop = false;                                 // under the mutex
    int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); // closed by the run's thread as it ends
    std::thread thread;                                // joined by the removal of the run's last entry
};

class ResponderThread {
public:
    static ResponderThread& instance() {
        // Never destroyed: brokers may still run while the process exits.
        static auto* thread = new ResponderThread;
        return *thread;
    }

    bool add(oResponderEntry* entry) {
        std::lock_guard lock(mutex_);
        if (!run_ && !startRun()) return false;
        entries_.push_back(entry);
        kick();
        return true;
    }

    void remove(oResponderEntry* entry) {
        std::shared_ptr<Run> ended;
        {
            std::lock_guard lock(mutex_);
            // Entries are answered for under the mutex, and only while listed.
            entries_.erase(std::remove(entries_.begin(), entries_.end(), entry), entries_.end());
            kick();
            if (entries_.empty() && run_) {
                run_->stop = true;
                ended = std::move(run_);
            }
        }
        // The thread goes with the last broker; one that a new broker starts meanwhile is a run of its own.
        if (ended) ended->thread.join();
    }

private:
    // Under the mutex.
    bool startRun() {
        auto run = std::make_shared<Run>();
        if (run->wake < 0) return false;
        try {
            run->thread = std::thread(&ResponderThread::serve, this, run);
        } catch (const std::system_error&) {
            close(run->wake);
            return false;
        }
        run_ = run;
        return true;
    }

    // Under the mutex: the running thread builds its wait again.
    void kick() {
        if (!run_) return;
        const uint64_t one = 1;
        (void)!write(run_->wake, &one, sizeof one);
    }

    static void drain(int fd) {
        uint64_t count;
        while (read(fd, &count, sizeof count) == sizeof count) {
        }
    }

    void answer(oResponderEntry* entry) {
        linkSpec spec{};
        const bool known = entry->answerOf(entry->reference, &spec);
        oMulticastResponder_Serve(entry->responder, known ? &spec : nullptr, 0);
    }

    void serve(std::shared_ptr<Run> run) {
        std::unique_lock lock(mutex_);
        while (!run->stop) {
            const std::vector<oResponderEntry*> polled = entries_;
            std::vector<pollfd> watched{{run->wake, POLLIN, 0}};
            for (const oResponderEntry* entry : polled)
                watched.push_back({oMulticastResponder_Descriptor(entry->responder), POLLIN, 0});
            lock.unlock();
            const int ready = poll(watched.data(), watched.size(), -1);
            if (ready < 0 && errno != EINTR) std::this_thread::sleep_for(kPollFailurePause);
            drain(run->wake);
            lock.lock();
            if (run->stop || ready <= 0) continue;
            for (size_t i = 0; i < polled.size(); ++i) {
                // A request for an entry removed meanwhile stays unanswered; its descriptor may be another's now.
                if ((watched[i + 1].revents & POLLIN) &&
                    std::find(entries_.begin(), entries_.end(), polled[i]) != entries_.end())
                    answer(polled[i]);
            }
        }
        lock.unlock();
        close(run->wake);
    }

    std::mutex mutex_;
    std::vector<oResponderEntry*> entries_;
    std::shared_ptr<Run> run_; // the running thread's run; none while there is no entry
};

} // namespace

oResponderEntry* oResponderThread_Add(oResponderAnswerFn answerOf, void* reference) {
    if (!answerOf) return nullptr;
    oMulticastResponder* responder = oMulticastResponder_Open();
    if (!responder) return nullptr;
    auto* entry = new (std::nothrow) oResponderEntry{responder, answerOf, reference};
    if (!entry || !ResponderThread::instance().add(entry)) {
        delete entry;
        oMulticastResponder_Close(&responder);
        return nullptr;
    }
    return entry;
}

void oResponderThread_Remove(oResponderEntry** entry) {
    if (!entry || !*entry) return;
    ResponderThread::instance().remove(*entry);
    oMulticastResponder_Close(&(*entry)->responder);
    delete *entry;
    *entry = nullptr;
}
