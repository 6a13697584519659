// The attach/detach poller with a scripted USB scan and a recording delegate: what is reported gained
// and lost from scan to scan, devices that fail to connect, failed scans, the order of specifiers, and
// devices of one scan connecting side by side, a bounded number at a time.

#include "HelixManager/UsbHotplugEventGenerator.h"
#include "test_wait/Eventually.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace {

linkSpec usb(uint32_t serial, uint32_t model = 17) {
    linkSpec spec{};
    spec.type = linkTypeUSB;
    spec.serialNumber = serial;
    spec.model = model;
    spec.ipAddress = serial;
    return spec;
}

std::vector<uint32_t> serials(const std::vector<linkSpec>& specs) {
    std::vector<uint32_t> out;
    for (const auto& s : specs)
        out.push_back(s.serialNumber);
    return out;
}

TEST(LinkSpecOrder, SerialNumberThenTypeOnly) {
    linkSpec a = usb(5), b = usb(5);
    b.model = 99;
    b.port = 1234;
    b.module = 6;
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a) << "equivalent: only serial number and type count";
    EXPECT_TRUE(usb(4) < usb(5));
    linkSpec client = usb(5);
    client.type = linkTypeOEther;
    EXPECT_TRUE(a < client);
    EXPECT_TRUE(usb(4) < client);
    EXPECT_FALSE(usb(6) < client) << "serial number first";
}

TEST(Differential, SortedSetDifferences) {
    struct Case {
        std::vector<uint32_t> current, known, gained, lost;
    };
    const Case cases[] = {
        {{}, {}, {}, {}},
        {{3, 1, 2}, {}, {1, 2, 3}, {}},
        {{}, {9, 4}, {}, {4, 9}},
        {{7, 2, 5}, {5, 1, 7}, {2}, {1}},
        {{0xFFFFFFFF, 0}, {0xFFFFFFFF, 0}, {}, {}},
    };
    for (const Case& c : cases) {
        std::vector<linkSpec> current, known;
        for (uint32_t s : c.current)
            current.push_back(usb(s));
        for (uint32_t s : c.known)
            known.push_back(usb(s));
        const auto diff = computeDifferential(current, known);
        EXPECT_EQ(serials(diff.gained), c.gained);
        EXPECT_EQ(serials(diff.lost), c.lost);
        EXPECT_TRUE(std::is_sorted(current.begin(), current.end())) << "sorted in place";
        EXPECT_TRUE(std::is_sorted(known.begin(), known.end()));
    }
    std::vector<linkSpec> current{usb(1)}, known{usb(1)};
    current[0].type = linkTypeOEther;
    const auto diff = computeDifferential(current, known);
    EXPECT_EQ(diff.gained.size(), 1u) << "another link type is another device";
    EXPECT_EQ(diff.lost.size(), 1u);
}

// Records the delegate calls in order, e.g. "+1", "-2"; refuses the serial numbers in `refuse`.
class RecordingDelegate : public listSpecSetChangedProtocol {
public:
    bool gained(const linkSpec& spec) override {
        std::lock_guard lock(mutex_);
        calls_.push_back("+" + std::to_string(spec.serialNumber));
        return refuse_.count(spec.serialNumber) == 0;
    }
    void lost(const linkSpec& spec) override {
        std::lock_guard lock(mutex_);
        calls_.push_back("-" + std::to_string(spec.serialNumber));
    }
    void refuse(uint32_t serial, bool yes) {
        std::lock_guard lock(mutex_);
        if (yes)
            refuse_.insert(serial);
        else
            refuse_.erase(serial);
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::set<uint32_t> refuse_;
};

// The devices gained in one scan are offered side by side, so their calls come in no fixed order among
// themselves. The calls after `earlier` (the calls up to the last scan, as already put in order) are one
// scan's, its "+" calls first, then its "-" calls: its "+" calls are put in ascending order.
std::vector<std::string> withGainsSorted(const std::vector<std::string>& calls,
                                         const std::vector<std::string>& earlier) {
    std::vector<std::string> sorted = earlier;
    const size_t start = sorted.size();
    sorted.insert(sorted.end(), calls.begin() + static_cast<std::ptrdiff_t>(start), calls.end());
    const auto scanStart = sorted.begin() + static_cast<std::ptrdiff_t>(start);
    const auto gainsEnd = std::find_if(scanStart, sorted.end(), [](const std::string& c) { return c[0] != '+'; });
    std::sort(scanStart, gainsEnd, [](const std::string& a, const std::string& b) {
        return std::stoul(a.substr(1)) < std::stoul(b.substr(1));
    });
    return sorted;
}

struct Scan {
    oErr code;
    std::vector<uint32_t> found;
    std::vector<std::string> expectedCalls; // after this scan
};

// Runs the poller over the scripted scans; after the last, the scan stops the poller (a failed scan, so
// nothing more is reported). Checks the calls after each scan from the next scan's start.
void runScript(RecordingDelegate& delegate, const std::vector<Scan>& script) {
    HotplugRunFlag running;
    size_t next = 0;
    std::vector<std::vector<std::string>> seen;
    auto discover = [&](std::list<linkSpec>* found) -> oErr {
        if (next > 0)
            seen.push_back(withGainsSorted(delegate.calls(), seen.empty() ? std::vector<std::string>{} : seen.back()));
        if (next == script.size()) {
            running = false;
            return oErrTimeout;
        }
        const Scan& scan = script[next++];
        for (uint32_t s : scan.found)
            found->push_back(usb(s));
        return scan.code;
    };
    std::thread poller([&] { helixworkPoller(delegate, running, std::chrono::milliseconds(1), discover); });
    poller.join();
    ASSERT_EQ(seen.size(), script.size());
    for (size_t i = 0; i < script.size(); ++i)
        EXPECT_EQ(seen[i], script[i].expectedCalls) << "after scan " << i;
}

TEST(AttachDetachPoller, ReportsArrivalsAndDeparturesInSerialOrder) {
    RecordingDelegate delegate;
    runScript(delegate, {
                            {oErrNone, {30, 10, 20}, {"+10", "+20", "+30"}},
                            {oErrNone, {20, 30, 10}, {"+10", "+20", "+30"}},
                            {oErrNone, {30, 40}, {"+10", "+20", "+30", "+40", "-10", "-20"}},
                            {oErrNotFound, {}, {"+10", "+20", "+30", "+40", "-10", "-20", "-30", "-40"}},
                            {oErrNotFound, {}, {"+10", "+20", "+30", "+40", "-10", "-20", "-30", "-40"}},
                        });
}

TEST(AttachDetachPoller, RefusedDeviceIsOfferedEveryScanAndNeverLost) {
    RecordingDelegate delegate;
    delegate.refuse(7, true);
    runScript(delegate, {
                            {oErrNone, {7, 8}, {"+7", "+8"}},
                            {oErrNone, {7, 8}, {"+7", "+8", "+7"}},
                            {oErrNone, {8}, {"+7", "+8", "+7"}},
                            {oErrNone, {7}, {"+7", "+8", "+7", "+7", "-8"}},
                        });
}

TEST(AttachDetachPoller, FailedScanChangesNothing) {
    RecordingDelegate delegate;
    runScript(delegate, {
                            {oErrNone, {1, 2}, {"+1", "+2"}},
                            {oErrTimeout, {}, {"+1", "+2"}},
                            {oErrResource, {1}, {"+1", "+2"}},
                            {oErrNone, {1, 2}, {"+1", "+2"}},
                            {oErrNone, {2}, {"+1", "+2", "-1"}},
                        });
}

TEST(AttachDetachPoller, AcceptedLaterOnceTheDeviceConnects) {
    RecordingDelegate delegate;
    delegate.refuse(3, true);
    HotplugRunFlag running;
    std::atomic<int> scans{0};
    auto discover = [&](std::list<linkSpec>* found) -> oErr {
        if (++scans == 3) delegate.refuse(3, false);
        if (scans == 6) running = false;
        found->push_back(usb(3));
        return oErrNone;
    };
    helixworkPoller(delegate, running, std::chrono::milliseconds(1), discover);
    EXPECT_EQ(delegate.calls(), (std::vector<std::string>{"+3", "+3", "+3"}))
        << "offered until accepted, then known";
}

TEST(AttachDetachPoller, StopsBetweenCycles) {
    RecordingDelegate delegate;
    HotplugRunFlag running;
    std::atomic<int> scans{0};
    std::thread poller([&] {
        helixworkPoller(delegate, running, std::chrono::milliseconds(20), [&](std::list<linkSpec>*) {
            ++scans;
            return oErrNotFound;
        });
    });
    while (scans.load() < 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto before = std::chrono::steady_clock::now();
    running = false;
    poller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));

    // A cleared flag at the start: not a single scan.
    scans = 0;
    helixworkPoller(delegate, running, std::chrono::milliseconds(1), [&](std::list<linkSpec>*) {
        ++scans;
        return oErrNotFound;
    });
    EXPECT_EQ(scans.load(), 0);
    EXPECT_TRUE(delegate.calls().empty());
}

// A scan asked for runs at once, however long the period; one asked for while a scan runs (a device it
// refused can join now) comes right after that scan.
TEST(AttachDetachPoller, RequestedScanComesBeforeThePeriodIsOver) {
    RecordingDelegate delegate;
    delegate.refuse(7, true);
    HotplugRunFlag running;
    std::atomic<int> scans{0};
    running.requestScan();
    std::thread poller([&] {
        helixworkPoller(delegate, running, std::chrono::hours(1), [&](std::list<linkSpec>* found) {
            if (++scans == 1)
                running.requestScan();
            else
                delegate.refuse(7, false);
            found->push_back(usb(7));
            return oErrNone;
        });
    });
    const bool joined = helix::testwait::eventually([&] { return delegate.calls().size() == 2; });
    running = false;
    poller.join();
    EXPECT_TRUE(joined) << "the second scan waited for the period";
    EXPECT_EQ(scans.load(), 2);
    EXPECT_EQ(delegate.calls(), (std::vector<std::string>{"+7", "+7"}));
}

// A period of 0 would scan back to back: the poller waits at least the pollers' minimum between scans.
TEST(AttachDetachPoller, ZeroPeriodWaitsTheMinimumBetweenScans) {
    RecordingDelegate delegate;
    HotplugRunFlag running;
    std::vector<std::chrono::steady_clock::time_point> scans;
    helixworkPoller(delegate, running, std::chrono::milliseconds(0), [&](std::list<linkSpec>*) {
        scans.push_back(std::chrono::steady_clock::now());
        if (scans.size() == 5) running = false;
        return oErrNotFound;
    });
    ASSERT_EQ(scans.size(), 5u);
    for (size_t i = 1; i < scans.size(); ++i)
        EXPECT_GE(scans[i] - scans[i - 1], std::chrono::milliseconds(1)) << "between scans " << i - 1 << " and " << i;
}

} // namespace

namespace {

// Holds every gained call until the test lets it go, and counts how many run at once.
class HoldingDelegate : public listSpecSetChangedProtocol {
public:
    bool gained(const linkSpec& spec) override {
        std::unique_lock lock(mutex_);
        offered_.push_back(spec.serialNumber);
        mostAtOnce_ = std::max(mostAtOnce_, ++running_);
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
        --running_;
        return true;
    }
    void lost(const linkSpec& spec) override {
        std::lock_guard lock(mutex_);
        lostCalls_.push_back(spec.serialNumber);
    }
    // Waits (bounded) until n calls run at once.
    bool awaitRunning(size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return running_ >= n; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    size_t mostAtOnce() const {
        std::lock_guard lock(mutex_);
        return mostAtOnce_;
    }
    std::vector<uint32_t> offered() const {
        std::lock_guard lock(mutex_);
        return offered_;
    }
    std::vector<uint32_t> lostCalls() const {
        std::lock_guard lock(mutex_);
        return lostCalls_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    size_t running_ = 0, mostAtOnce_ = 0;
    bool released_ = false;
    std::vector<uint32_t> offered_, lostCalls_;
};

// A scan that finds `count` devices once, then the same ones again.
UsbDiscoveryFunction devices(uint32_t count) {
    return [count](std::list<linkSpec>* found) {
        for (uint32_t s = 1; s <= count; ++s)
            found->push_back(usb(s));
        return oErrNone;
    };
}

TEST(AttachDetachPoller, OffersTheDevicesOfOneScanSideBySideABoundedNumberAtATime) {
    HoldingDelegate delegate;
    HotplugRunFlag running;
    std::thread poller([&] { helixworkPoller(delegate, running, std::chrono::milliseconds(1), devices(20)); });
    const bool sideBySide = delegate.awaitRunning(kConcurrentConnects);
    // Given the time to overrun the bound (no offer can end while they are held).
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const size_t heldAtOnce = delegate.mostAtOnce();
    delegate.release();
    running = false;
    poller.join();
    EXPECT_TRUE(sideBySide) << "offers one after another: " << heldAtOnce << " at most at once";
    EXPECT_EQ(heldAtOnce, kConcurrentConnects);
    EXPECT_LE(delegate.mostAtOnce(), kConcurrentConnects);
}

// A stop while devices connect makes no further offer; it waits only for the ones under way, and
// nothing is reported lost.
TEST(AttachDetachPoller, StopWaitsOnlyForTheOffersUnderWay) {
    HoldingDelegate delegate;
    HotplugRunFlag running;
    std::thread poller([&] { helixworkPoller(delegate, running, std::chrono::milliseconds(1), devices(40)); });
    const bool connecting = delegate.awaitRunning(1);
    running = false;
    delegate.release();
    poller.join();
    ASSERT_TRUE(connecting);
    const auto offered = delegate.offered();
    EXPECT_GE(offered.size(), 1u);
    EXPECT_LE(offered.size(), kConcurrentConnects) << "offers went on after the stop";
    EXPECT_TRUE(delegate.lostCalls().empty());
}

} // namespace
