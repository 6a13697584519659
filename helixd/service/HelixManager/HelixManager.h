#pragma once
// The device manager: one pool of links per attached device of the maker (HelixPool.h), kept up to date
// by the attach/detach poller on the manager's thread, and single UEI reads and writes on those devices
// for the REST interface. Each device serves its requests in a waiting line of its own, bounded by time
// (a request that could not have its turn in time is answered oErrBusy, a device that is gone
// oErrConnection), and no device is connected, read or closed under the manager mutex. Links that are no
// longer needed (pools of devices that went away, clients left idle) close on the manager's reaper
// thread, never on a request's.

#include "HelixManager/HelixPoolShare.h"
#include "HelixManager/UsbHotplugEventGenerator.h"
#include "RESTUEIProvider/REST_UEI_Parser.h"
#include "discovery/oLinkSpec.h"
#include "module/Module.h"
#include "software-common/Configuration/ServiceConfiguration.h"
#include "support/oErr.h"

#include <boost/blank.hpp>
#include <boost/variant.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Helixd::HelixManager {

// What the manager reports for one attached device.
struct deviceDetails {
    linkSpec spec;
};

} // namespace Helixd::HelixManager

class HelixManager : public listSpecSetChangedProtocol {
public:
    // The result of one UEI read: the value holds the alternative of the operation's value type
    // (0 none, 1 bool, 2 8-bit, 3 16-bit, 4 32-bit, 5 bytes, 6 16-bit list, 7 32-bit list), blank on failure.
    struct ExecuteResult_t {
        oErr error = oErrNone;
        std::string message;
        boost::variant<boost::blank, bool, uint8_t, uint16_t, uint32_t, std::vector<uint8_t>,
                       std::vector<uint16_t>, std::vector<uint32_t>>
            value;
    };

    // The result of one UEI write.
    struct ExecuteResult {
        oErr error = oErrNone;
        std::string message;
        std::vector<uint32_t> values; // filled by no operation
    };

    struct PrivateHelixManager;

    // Whether the request being served on the calling thread has been given up by its caller (its client
    // left, or the service stops): such a request takes no turn on its device.
    using RequestWithdrawn = std::function<bool()>;

    // No thread and no I/O until start. Every device gets the share given (the service's from its
    // configuration; tests give a longer wait so a loaded machine's slowness is not taken for a busy device).
    explicit HelixManager(const std::shared_ptr<Helixd::Configuration::ConfigStore_t>& config,
                          RequestWithdrawn requestWithdrawn = {}, HelixPoolShare share = {});
    ~HelixManager() override;
    // The share the configuration sets (the wait for a turn, cut to the longest allowed).
    static HelixPoolShare shareFrom(const Helixd::Configuration::ConfigStore_t& config);
    HelixManager(const HelixManager&) = delete;
    HelixManager& operator=(const HelixManager&) = delete;

    // Starts the attach/detach poller; devices join one period later at the earliest.
    void start();
    // The service begins to stop: no scan begins any more and no further device is connected; does not
    // wait (stop does). Requests are still served.
    void beginStop();
    // Stops the poller; wakes its sleep and waits at most for a scan in progress.
    void stop();

    bool gained(const linkSpec& spec) override;
    void lost(const linkSpec& spec) override;
    // The device's USB link failed while the device is still attached (plugged in again or rebooted).
    bool stale(const linkSpec& spec) override;
    // One record per attached device, in ascending serial order.
    virtual std::vector<Helixd::HelixManager::deviceDetails> getAvailableDevices();

    // Called once for a request that is not refused as busy at once, before the manager logs anything of
    // it: when it joins its device's line or has its turn at once, or when it ends without reaching the
    // line. Its caller logs there what the request asks for.
    using RequestAnnounce = std::function<void()>;

    ExecuteResult_t getUEI(const _operation_data& operation, const RequestAnnounce& announce = {});
    ExecuteResult setUEI(const _operation_data& operation, unsigned value, const RequestAnnounce& announce = {});
    ExecuteResult setUEI(const _operation_data& operation, const std::vector<uint8_t>& bytes,
                         const RequestAnnounce& announce = {});

    // A hub-state read's hold on a device: a client of the readers' share, claimed while the caller keeps
    // it, and the device's turns for the read's exchanges, so that they take their place among the
    // requests instead of running beside them: by the read's deadline, ahead of waiting requests only
    // when it would not end in time otherwise.
    struct HubReader {
        std::shared_ptr<Corvanta::Helixwork::Module> client; // empty when there is none
        // Waits for the device's turn for one exchange (`left`: it and those after it, as far as the read
        // knows); the turn is held while the result is kept. Empty when the device is gone, givenUp() says
        // the read was given up meanwhile, or the read cannot end by its deadline at the device's pace.
        std::function<std::shared_ptr<void>(size_t left, const std::function<bool()>& givenUp)> takeTurn;
        // Whether a turn was refused because the read could not end by its deadline.
        std::function<bool()> late;
    };
    // A read that must end by `deadline`, in about `exchanges` exchanges (a deadline an hour away without
    // one).
    HubReader getHubReaderBySerialNumber(unsigned serialNumber,
                                         std::optional<std::chrono::steady_clock::time_point> deadline = {},
                                         size_t exchanges = 1);

    // A free client of that device from the readers' share, claimed while the caller keeps the pointer;
    // empty when there is none. Its exchanges take no turns.
    std::shared_ptr<Corvanta::Helixwork::Module> getModuleBySerialNumber(unsigned serialNumber);

private:
    HotplugRunFlag _running;
    std::unique_ptr<PrivateHelixManager> _private;
    std::unique_ptr<std::thread> _thread;
    std::shared_ptr<Helixd::Configuration::ConfigStore_t> _config;
    const HelixPoolShare _share;
    const RequestWithdrawn _requestWithdrawn;
};
