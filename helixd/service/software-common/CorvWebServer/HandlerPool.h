#pragma once
// The worker threads that run request handlers off the I/O threads. A handler may wait for seconds (an
// exchange with a device) and must hold up only its own request, never the other connections of its I/O
// thread. Everything here is bounded: the workers, the jobs waiting for one, and the time an idle worker
// stays; a job whose client has gone is dropped before it runs; a stop drops every waiting job.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace Corvanta::WebServer::Http {

struct HandlerPoolLimits {
    size_t maxThreads = 128;
    size_t maxQueued = 1024;                      // jobs waiting for a worker
    std::chrono::milliseconds idleExit{5000};     // an idle worker ends after this
    std::chrono::milliseconds stopDeadline{2000}; // running handlers that take longer at a stop are reported
};

// One handler run, from its submission until it has ended or been dropped.
class HandlerJob {
public:
    virtual ~HandlerJob() = default;
    // Its client has gone, or the pool is stopping: whatever it answers is thrown away.
    bool abandoned() const { return _state.load() == State::abandoned; }

protected:
    // Runs the handler and hands its reply on; on a worker thread.
    virtual void run() = 0;
    // Still running when a stop's deadline passed; on the stopping thread while run() goes on.
    virtual void late() {}

private:
    friend class HandlerPool;
    enum class State { created, queued, running, finished, abandoned };
    std::atomic<State> _state{State::created};
    std::list<std::shared_ptr<HandlerJob>>::iterator _place; // in the queue, then among the running
};

class HandlerPool {
public:
    enum class Admission { accepted, queueFull, noWorker, stopped };

    explicit HandlerPool(HandlerPoolLimits limits);
    ~HandlerPool();
    HandlerPool(const HandlerPool&) = delete;
    HandlerPool& operator=(const HandlerPool&) = delete;

    // Queues the job for an idle worker, else a new one. Anything but accepted means the job will never
    // run: the queue is full, or no worker exists and none can be made, or the pool has stopped.
    Admission submit(const std::shared_ptr<HandlerJob>& job);
    // The job's client has gone: a waiting job leaves the queue and never runs; a running one is marked, so
    // its handler can learn it (requestAbandoned) and its reply goes nowhere.
    void withdraw(const std::shared_ptr<HandlerJob>& job);
    // Drops every waiting job, marks the running ones abandoned, and waits for their handlers; those still
    // running after the deadline are told late() and still waited for, since they use what their server
    // and its routes own. Later submissions are refused.
    void stop();

private:
    using Jobs = std::list<std::shared_ptr<HandlerJob>>;
    using Workers = std::list<std::thread>;

    void work(Workers::iterator self);
    // Starts one more worker; false when no thread could be made. Under the mutex.
    bool addWorker();

    const HandlerPoolLimits _limits;
    std::mutex _mutex;
    std::condition_variable _wake;    // a job is queued, or the pool stops
    std::condition_variable _settled; // a running job has ended
    Jobs _queue;
    Jobs _running;
    Workers _workers;
    // The last worker that ended on its own; the next one to end (or the stop) joins it, so no thread of
    // the I/O loop ever waits for a join.
    std::optional<std::thread> _retired;
    size_t _idle = 0;
    bool _stopping = false;
};

} // namespace Corvanta::WebServer::Http
