#pragma once
// The start-up object: parses the command line, reads the configuration and builds the log sinks, then
// creates and starts the device manager and the web servers with their endpoint binders, and stops them
// again in order. Everything here runs on the main thread.

#include "software-common/Configuration/ServiceConfiguration.h"
#include "software-common/CorvWebServer/AbstractBinder.h"
#include "software-common/CorvWebServer/CorvWebServer.h"

#include <boost/optional.hpp>
#include <spdlog/sinks/sink.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class HelixManager;
namespace EndpointBinder::V1 {
template <class Provider> struct PolledSource;
}
class UsbDevicesProvider;
class CorvDevicesStatePoller;

class HelixdStartup {
public:
    struct CommandLineArguments_t {
        // Extra configuration files, in command-line order.
        std::vector<std::filesystem::path> configFiles;
        // The last -d text; views the process's argument memory.
        boost::optional<std::string_view> configData;
    };

    // Parses the command line. Help, version and every command-line error print to standard output and
    // end the process here (status 0 for help and version, 1 for an error).
    explicit HelixdStartup(const std::vector<std::string_view>& args);
    virtual ~HelixdStartup();
    HelixdStartup(const HelixdStartup&) = delete;
    HelixdStartup& operator=(const HelixdStartup&) = delete;

    // Built-in defaults, then config.json of the configuration directory, the -f files and the -d text;
    // builds the log sinks and starts the periodic log flush. Throws std::runtime_error when there is no
    // configuration directory (no home directory).
    void readConfiguration();
    std::vector<std::shared_ptr<spdlog::sinks::sink>> getLoggerSinks() const;
    // Logs again each document that readConfiguration could not merge, with the reasons logged then: those
    // lines went only to the console, before the configured log files existed.
    void logConfigurationFailures() const;

    // Creates the device manager, the certificate when HTTPS needs one, the enabled servers with their
    // binders, and starts the device manager. False, with one err line naming each server's cause, when
    // servers are enabled but none of them listens: the service would serve nothing.
    bool startup();
    // Every binder of one server.
    void registerEndpoints(const std::shared_ptr<Corvanta::WebServer::CorvWebServer>& server);
    // Disables the servers (each after 2 s of further service) and stops the device manager.
    void shutdown();

private:
    struct ConfigurationFailure {
        std::string document;
        std::vector<std::string> reasons;
    };

    // Merges one document over the configuration; a failure keeps it as it was and is remembered.
    void mergeDocument(const std::string& document, const std::string& text);
    // Creates one server (guarded: a server that cannot be created is logged and left out), gives it its
    // binders and enables it. Returns the server, or none, and sets failure to why it does not listen.
    std::shared_ptr<Corvanta::WebServer::CorvWebServer>
    startServer(const std::string& kind,
                const std::function<std::shared_ptr<Corvanta::WebServer::CorvWebServer>()>& create,
                std::string& failure);
    // The web applications below the resources folder's "webapps", and the redirects to a single one.
    void registerWebapps(const std::shared_ptr<Corvanta::WebServer::CorvWebServer>& server);

    // Destroyed in reverse order: binders (and their pollers) first, the servers last.
    std::shared_ptr<Corvanta::WebServer::CorvWebServer> _httpServer;
    std::shared_ptr<Corvanta::WebServer::CorvWebServer> _httpsServer;
    std::shared_ptr<HelixManager> _helixManager;
    std::shared_ptr<Helixd::Configuration::ConfigStore_t> _config;
    std::vector<std::shared_ptr<spdlog::sinks::sink>> _loggerSinks;
    std::unique_ptr<CommandLineArguments_t> _args;
    // One poller of each kind serves the binders of both servers; made with the first server's binders.
    std::shared_ptr<EndpointBinder::V1::PolledSource<CorvDevicesStatePoller>> _devicesState;
    std::shared_ptr<EndpointBinder::V1::PolledSource<UsbDevicesProvider>> _usbDevices;
    std::set<std::unique_ptr<Corvanta::WebServer::AbstractBinder>> _binders;
    std::vector<ConfigurationFailure> _configurationFailures;
};
