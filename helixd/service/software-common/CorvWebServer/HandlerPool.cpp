/*
 * Runs handler jobs on a bounded pool of threads that grows on demand. submit queues a job and
 * starts a worker when the idle ones cannot cover the queue. work moves each job from _queue to
 * _running, runs it without the lock, then removes it. withdraw and stop mark jobs abandoned, and
 * a handler reads that through requestAbandoned by way of a thread-local pointer. Idle workers end
 * on their own and are joined by the next one to end, or by stop; every list and state change
 * happens under _mutex.
 */
#include "software-common/CorvWebServer/HandlerPool.h"

#include <utility>

#include "software-common/CorvWebServer/HttpTypes.h"

namespace Corvanta::WebServer {

namespace {
// The job whose handler runs on this thread, if any.
thread_local const Http::HandlerJob* tCurrentJob = nullptr;
} // namespace

bool requestAbandoned() {
    return tCurrentJob != nullptr && tCurrentJob->abandoned();
}

} // namespace Corvanta::WebServer

namespace Corvanta::WebServer::Http {

HandlerPool::HandlerPool(HandlerPoolLimits limits) : _limits(limits) {}

HandlerPool::~HandlerPool() {
    stop();
}

HandlerPool::Admission HandlerPool::submit(const std::shared_ptr<HandlerJob>& job) {
    std::lock_guard lock(_mutex);
    if (_stopping) return Admission::stopped;
    // Workers not running a job take the queued ones first; beyond them this job needs one more.
    if (_queue.size() >= _workers.size() - _running.size() && _workers.size() < _limits.maxThreads)
        addWorker(); // failing, the job may still wait for a worker that exists
    if (_workers.empty()) return Admission::noWorker;
    // With 4 workers, 1 running and maxQueued 1024, up to 1027 jobs may wait: 3 for the idle
    // workers and 1024 beyond them.
    if (_queue.size() >= _workers.size() - _running.size() + _limits.maxQueued) return Admission::queueFull;
    try {
        _queue.push_back(job);
    } catch (...) {
        // A failed allocation is reported like a missing worker, and the job never runs.
        return Admission::noWorker;
    }
    // _place lets withdraw erase the entry directly, and splicing it into _running keeps it valid.
    job->_place = std::prev(_queue.end());
    job->_state = HandlerJob::State::queued;
    _wake.notify_one();
    return Admission::accepted;
}

bool HandlerPool::addWorker() {
    try {
        _workers.emplace_back();
    } catch (...) {
        return false;
    }
    // List iterators survive other insertions and erasures, so the thread can later erase its own
    // entry.
    const auto self = std::prev(_workers.end());
    try {
        *self = std::thread([this, self] { work(self); });
    } catch (...) {
        _workers.erase(self);
        return false;
    }
    return true;
}

void HandlerPool::withdraw(const std::shared_ptr<HandlerJob>& job) {
    // Declared before the lock, so the queue's reference is released after the mutex.
    std::shared_ptr<HandlerJob> dropped; // released after the lock
    std::lock_guard lock(_mutex);
    switch (job->_state.load()) {
    case HandlerJob::State::queued:
        dropped = std::move(*job->_place);
        _queue.erase(job->_place);
        job->_state = HandlerJob::State::abandoned;
        break;
    // The job is left in _running, and work's compare-exchange then keeps it abandoned instead of
    // finished.
    case HandlerJob::State::running:
        job->_state = HandlerJob::State::abandoned;
        break;
    default:
        break;
    }
}

void HandlerPool::work(Workers::iterator self) {
    std::unique_lock lock(_mutex);
    for (;;) {
        ++_idle;
        const bool woken =
            _wake.wait_for(lock, _limits.idleExit, [this] { return _stopping || !_queue.empty(); });
        --_idle;
        if (!woken) {
            // Idle long enough: after a burst the threads go back to what a quiet server needs.
            auto previous = std::move(_retired);
            _retired.emplace(std::move(*self));
            _workers.erase(self);
            lock.unlock();
            if (previous && previous->joinable()) previous->join();
            return;
        }
        // Being woken with an empty queue means _stopping is set, since stop has already taken the
        // queue.
        if (_queue.empty()) return; // stopping

        std::shared_ptr<HandlerJob> job = _queue.front();
        _running.splice(_running.end(), _queue, _queue.begin()); // job->_place now points into _running
        job->_state = HandlerJob::State::running;
        lock.unlock();

        tCurrentJob = job.get();
        try {
            job->run();
        } catch (...) {
        }
        tCurrentJob = nullptr;

        lock.lock();
        _running.erase(job->_place);
        auto running = HandlerJob::State::running;
        job->_state.compare_exchange_strong(running, HandlerJob::State::finished);
        if (_stopping) _settled.notify_all();
        lock.unlock();
        job.reset(); // may hold the last reference to its connection
        lock.lock();
    }
}

void HandlerPool::stop() {
    Jobs dropped;
    std::unique_lock lock(_mutex);
    _stopping = true;
    // Swapped out so the dropped jobs are destroyed at the clear below, outside the lock.
    dropped.swap(_queue);
    for (const auto& job : dropped)
        job->_state = HandlerJob::State::abandoned;
    for (const auto& job : _running)
        job->_state = HandlerJob::State::abandoned;
    lock.unlock();
    _wake.notify_all();
    dropped.clear();

    lock.lock();
    // The wait ends when _running is empty; on time-out each late job is told once, without the
    // lock, and its worker is still joined below.
    if (!_settled.wait_for(lock, _limits.stopDeadline, [this] { return _running.empty(); })) {
        std::vector<std::shared_ptr<HandlerJob>> late(_running.begin(), _running.end());
        lock.unlock();
        for (const auto& job : late)
            job->late();
        late.clear();
        lock.lock();
    }
    Workers workers = std::move(_workers);
    _workers.clear();
    auto retired = std::move(_retired);
    _retired.reset();
    lock.unlock();
    for (auto& worker : workers)
        worker.join();
    if (retired && retired->joinable()) retired->join();
}

} // namespace Corvanta::WebServer::Http
