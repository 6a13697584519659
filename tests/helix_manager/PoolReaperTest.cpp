// The reaper that closes the pools of devices that went away: a pool still held closes once its last
// holder lets go on another thread, and a device that waited for it is told at once. No device is
// connected, so it runs under ThreadSanitizer too.

#include "HelixManager/HelixPool.h"
#include "HelixManager/PoolReaper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The serial numbers the reaper told, as it tells them on its own thread.
class Told {
public:
    PoolReaper::AwaitedClosed callback() {
        return [this](const std::vector<uint32_t>& serials) {
            std::lock_guard lock(_mutex);
            _serials.insert(_serials.end(), serials.begin(), serials.end());
            _changed.notify_all();
        };
    }
    bool waitFor(uint32_t serial) {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, 60s, [&] {
            return std::find(_serials.begin(), _serials.end(), serial) != _serials.end();
        });
    }
    std::vector<uint32_t> serials() {
        std::lock_guard lock(_mutex);
        return _serials;
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<uint32_t> _serials;
};

// A pool of a device that never connected: what the reaper does with it does not depend on its links.
std::shared_ptr<_HelixPool> poolOf(uint32_t serial) {
    linkSpec spec{};
    spec.type = linkTypeUSB;
    spec.serialNumber = serial;
    spec.model = 17;
    return std::make_shared<_HelixPool>(spec);
}

// A pool still held (by a claim of a request or a hub-state read, which holds its pool) closes once the
// last holder lets go on a thread of its own, and the device that waited for it is told then.
TEST(PoolReaper, HeldPoolClosesOnceItsLastHolderLetsGoAndWhoWaitedIsTold) {
    Told told;
    PoolReaper reaper({}, std::chrono::hours(1), told.callback());
    reaper.start();
    for (uint32_t round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const uint32_t serial = 0x0A170001 + round;
        auto pool = poolOf(serial);
        std::weak_ptr<_HelixPool> watch = pool;
        std::shared_ptr<_HelixPool> claim = pool;

        // The device went away: its pool is retired while the claim still holds it.
        pool->close();
        reaper.retire(std::move(pool));
        EXPECT_TRUE(reaper.retiring(serial)) << "a new pool would open the device beside the held one";

        std::thread holder([held = std::move(claim)]() mutable { held.reset(); });
        EXPECT_TRUE(told.waitFor(serial)) << "the device that waited was never told";
        holder.join();
        EXPECT_TRUE(watch.expired());
        EXPECT_FALSE(reaper.retiring(serial));
    }
    reaper.stop();
}

// A pool that nobody waits for closes all the same, and nobody is told.
TEST(PoolReaper, PoolNobodyWaitsForClosesUntold) {
    Told told;
    PoolReaper reaper({}, std::chrono::hours(1), told.callback());
    reaper.start();
    auto pool = poolOf(0x0A170009);
    std::weak_ptr<_HelixPool> watch = pool;
    pool->close();
    reaper.retire(std::move(pool));
    reaper.stop(); // closes what nobody holds
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(told.serials().empty());
}

} // namespace
