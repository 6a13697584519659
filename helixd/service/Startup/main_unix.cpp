// helixd_service: sets up the process, starts the service and waits for SIGHUP, SIGINT, SIGTERM or
// SIGUSR1, then stops everything in order and exits with status 0. When none of its enabled web servers
// listens, it stops in the same order at once and exits with status 1.

#include "Startup/HelixdStartup.h"
#include "Startup/ServiceLibusbContext.h"
#include "Startup/Vectorize.h"
#include "software-common/Logging/LoggerRegistry.h"

#include <czmq.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <exception>
#include <memory>
#include <pthread.h>
#include <sys/resource.h>

static std::shared_ptr<spdlog::logger> logger = Corvanta::Logging::createLogger("main_unix");

namespace {

constexpr rlim_t kOpenFileLimit = 12288;

// Every device link, broker and connection takes descriptors: raise the soft limit as far as allowed.
void rlimit_set() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    SPDLOG_LOGGER_DEBUG(logger, "Current rlimits: cur {}, max {}", limit.rlim_cur, limit.rlim_max);
    limit.rlim_cur = std::min(kOpenFileLimit, limit.rlim_max);
    const int result = setrlimit(RLIMIT_NOFILE, &limit);
    SPDLOG_LOGGER_DEBUG(logger, "rlimit set to {}: result {}", limit.rlim_cur, result);
}

} // namespace

int main(int argc, char** argv) {
    // Before any thread exists: every thread inherits the mask, so only the wait below receives the stop
    // signals.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGHUP);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // The messaging library would otherwise install its own SIGINT and SIGTERM handlers on first use.
    zsys_handler_set(nullptr);

    libusb_context_create();

    int status = 0;
    {
        // The command line first: -h, -v and a wrong argument print their text alone and end here, so a
        // script that reads the version gets no log line before it.
        auto startup = std::make_unique<HelixdStartup>(
            Corvanta::Utilities::vectorize(argc, const_cast<const char**>(argv)));
        rlimit_set();
        try {
            startup->readConfiguration();
            Corvanta::Logging::LoggerRegistryFactory::getRegistry()->registerSinks(startup->getLoggerSinks());
            startup->logConfigurationFailures();

            SPDLOG_LOGGER_INFO(logger, "Starting Helixd Service");
            if (startup->startup()) {
                SPDLOG_LOGGER_INFO(logger, "Helixd Web Server Started, waiting for interrupt.");

                int signal = 0;
                int result = 0;
                do {
                    result = sigwait(&stopSignals, &signal);
                } while (result != 0);
                SPDLOG_LOGGER_TRACE(logger, "sigwait: ret {:d} sig {:d}, errno {:d}\n", result, signal, errno);
            } else {
                // Every enabled server failed (logged with the causes): a service that serves nothing ends.
                status = 1;
            }

            SPDLOG_LOGGER_INFO(logger, "Shutting down Helixd Service.");
            startup->shutdown();
            SPDLOG_LOGGER_INFO(logger, "Shutdown completed, exiting.");
        } catch (const std::exception& e) {
            // No home directory, or a failure that leaves the service unable to run.
            SPDLOG_LOGGER_CRITICAL(logger, "Helixd Service cannot run: {}", e.what());
            status = 1;
        }
        // Stops the pollers that use the libusb context.
        startup.reset();
    }
    libusb_context_destroy();
    spdlog::default_logger()->flush();
    return status;
}
