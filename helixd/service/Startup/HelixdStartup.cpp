/*
 * Turns the command line and configuration sources into a running service, then takes it down
 * again. The constructor reads options and exits for help, version or bad input. readConfiguration
 * layers defaults, the user's config.json, each -f file and the -d text into _config and builds
 * log sinks from it. startup reads that _config to create the HelixManager and the HTTP and HTTPS
 * servers. Each server gets its own endpoint binders, all kept alive in _binders, while the
 * device-state and USB sources are made once and shared; shutdown stops what startup made.
 */
#include "Startup/HelixdStartup.h"

#include "EndpointBinders/CorsPermissionsBinder.h"
#include "EndpointBinders/CorvDevicesProviderBinder.h"
#include "EndpointBinders/CorvDevicesStateBinder.h"
#include "EndpointBinders/HelixworkAsHttpBinder.h"
#include "EndpointBinders/RedirectBinder.h"
#include "EndpointBinders/ServeFileBinder.h"
#include "EndpointBinders/UsbDevicesProviderBinder.h"
#include "EndpointBinders/VersionBinder.h"
#include "HelixManager/HelixManager.h"
#include "Startup/ServiceLibusbContext.h"
#include "VersionProvider/VersionProvider.h"
#include "software-common/CorvWebServer/CertificateGen.h"
#include "software-common/CorvWebServer/HttpTypes.h"
#include "software-common/DataAdapters/EncodeAdapters.h"
#include "software-common/Filesystem/FilesystemUtils.h"
#include "software-common/Logging/LoggerRegistry.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <thread>

static std::shared_ptr<spdlog::logger> logger = Corvanta::Logging::createLogger("HelixdStartup");

namespace {

constexpr const char* kUsage = "Application Usage:\n"
                               "  helixd_service [-f <filename>]... [-d <json object>]\n"
                               "\n"
                               "Parameters:\n"
                               "  -h, --help                 - Show full help message\n"
                               "  -v, --version              - Show version information\n"
                               "  -f, --config-file <file>   - Specifies any additional configuration files\n"
                               "                               that override the default setting. May be\n"
                               "                               specified multiple times for multiple files.\n"
                               "  -d, --config-data <json>   - JSON Object containing configuration to \n"
                               "                               override the default settings\n"
                               "\n";

// Prints the text to standard output and ends the process with the status.
[[noreturn]] void exitWith(const std::string& text, int status) {
    // Writes the text as raw bytes, so characters such as % in a file name print unchanged; the
    // flush makes the text appear before the process ends.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    std::exit(status);
}

std::string versionNumber() {
    const auto version = Helixd::Version::serviceVersion();
    // E.g. major 1, minor 4, patch 2 gives "1.4.2".
    return fmt::format("{}.{}.{}", version.major, version.minor, version.patch);
}

std::string helpText() {
    return fmt::format(
        "Helixd Version {}\nService providing a REST interface to Corvanta Helixwork devices\n\n{}",
        versionNumber(), kUsage);
}

// The revision is the version record's; the time is when this file was compiled.
std::string versionText() {
    return fmt::format("Helixd Version {}\nBuild ID {}\nBuilt at {}\n", versionNumber(),
                       Helixd::Version::serviceSourceRevision(),
                       Helixd::Version::asctimeText(__DATE__, __TIME__));
}

// <home>/.corvanta/Helixd/config, or none when there is no home directory.
boost::optional<std::filesystem::path> getConfigPath() {
    const auto home = Corvanta::Filesystem::getHomeDirectory();
    if (!home) return boost::none;
    return Corvanta::Filesystem::normalizePath(*home / ".corvanta" / "Helixd" / "config");
}

// Resources beside the directory of the executable, as in the application bundle; none when the
// executable's own path is unknown (a path relative to the working directory would serve whatever lies
// there).
boost::optional<std::filesystem::path> getResourcesPath() {
    const auto executable = Corvanta::Filesystem::getExecutablePath();
    if (executable.empty()) return boost::none;
    // Two levels up from the executable, then Resources: /opt/helix/bin/helixd_service gives
    // /opt/helix/Resources.
    return executable.parent_path().parent_path() / "Resources";
}

// The reasons a merge gives are its err lines; a few are enough to tell what is wrong.
constexpr std::size_t kMaxMergeReasons = 8;

// A web-application folder is reached as "/gui/<name>/", and request paths are matched as they arrive,
// not decoded: a name serves only when it is a path segment as it stands (letters, digits and
// "-._~!$&'()*+,;=:@"), which rules out blanks, "%", "?", "#", control characters and non-ASCII text.
bool isServableWebappName(const std::string& name) {
    static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:@";
    // "." and ".." pass the character check but would name the folder itself or its parent, so
    // they are refused first. E.g. "main-ui" serves, "my app" does not.
    if (name.empty() || name == "." || name == "..") return false;
    for (const char c : name) {
        const bool alphanumeric =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alphanumeric && kAllowed.find(c) == std::string_view::npos) return false;
    }
    return true;
}

std::shared_ptr<spdlog::sinks::sink>
makeConsoleSink(const Helixd::Configuration::LoggingSink_Console_t& entry) {
    auto sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>();
    sink->set_level(entry.level);
    // The plain pattern is set first so it stays in force whenever the colour pattern is not
    // applied.
    sink->set_pattern(entry.noColorPattern);
    // should_color: standard output is a terminal that supports colour.
    if (sink->should_color() && !entry.colorPattern.empty() && entry.enableColors)
        sink->set_pattern(entry.colorPattern);
    return sink;
}

std::shared_ptr<spdlog::sinks::sink> makeFileSink(const Helixd::Configuration::LoggingSink_File_t& entry,
                                                  const std::filesystem::path& directory) {
    const std::string file = (directory / entry.baseFileName).string();
    std::shared_ptr<spdlog::sinks::sink> sink;
    // With one file the log is appended to without rotation (false means no truncation). Otherwise
    // the rotating sink rotates by size, using maxFileSize and maxFiles.
    if (entry.maxFiles == 1) {
        sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file, false);
    } else {
        sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            file, static_cast<std::size_t>(entry.maxFileSize), static_cast<std::size_t>(entry.maxFiles));
    }
    sink->set_level(entry.level);
    sink->set_pattern(entry.pattern);
    return sink;
}

} // namespace

HelixdStartup::HelixdStartup(const std::vector<std::string_view>& args)
    : _args(std::make_unique<CommandLineArguments_t>()) {
    // Index 0, the program name, is skipped. Options act left to right, so -h or -v exits at once
    // even if a later option is wrong, while an error in an earlier option exits first.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "-h" || arg == "--help") {
            exitWith(helpText(), 0);
        } else if (arg == "-v" || arg == "--version") {
            exitWith(versionText(), 0);
        } else if (arg == "-f" || arg == "--config-file") {
            // An option without its value prints the usage and exits with status 1.
            if (i + 1 >= args.size()) exitWith(kUsage, 1);
            const std::filesystem::path file(args[++i]);
            std::error_code error;
            // The error_code form does not throw; a file whose existence cannot be checked is
            // reported as missing.
            if (!std::filesystem::exists(file, error))
                exitWith(fmt::format("Error: Config File \"{}\" does not exist\n\n{}", args[i], kUsage), 1);
            _args->configFiles.push_back(file);
        } else if (arg == "-d" || arg == "--config-data") {
            if (i + 1 >= args.size()) exitWith(kUsage, 1);
            // Only one JSON text is kept: a later -d replaces an earlier one.
            _args->configData = args[++i];
        } else {
            exitWith(fmt::format("Error: Unrecognized parameter \"{}\"\n\n{}", arg, kUsage), 1);
        }
    }
}

HelixdStartup::~HelixdStartup() = default;

void HelixdStartup::readConfiguration() {
    // Each call starts again from the defaults, so the sources are layered onto a fresh store.
    _config = std::make_shared<Helixd::Configuration::ConfigStore_t>(
        Helixd::Configuration::getDefaultConfiguration());

    const auto configPath = getConfigPath();
    if (!configPath) throw std::runtime_error("Could not find configuration path!");

    // Order sets precedence: config.json first, then each -f file in command-line order, then the
    // -d text. Each successful merge overrides what came before.
    std::vector<std::filesystem::path> files{*configPath / "config.json"};
    files.insert(files.end(), _args->configFiles.begin(), _args->configFiles.end());
    for (const auto& file : files) {
        try {
            // A missing file is skipped silently. Filesystem errors are caught per file, so one
            // bad file does not stop the others.
            if (!std::filesystem::exists(file)) continue;
            SPDLOG_LOGGER_DEBUG(logger, "Loading Configuration from {}", file.string());
            std::string text;
            // Only regular files: a folder cannot be read, and a pipe or device could block the start.
            std::ifstream stream;
            if (std::filesystem::is_regular_file(file)) stream.open(file, std::ios::in | std::ios::binary);
            if (stream.is_open()) {
                text.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
            } else {
                SPDLOG_LOGGER_ERROR(logger, "Could not open config file {} for reading.", file.string());
            }
            // A file that is not regular or cannot be opened still reaches the merge, with empty
            // text.
            mergeDocument(file.string(), text);
        } catch (const std::filesystem::filesystem_error& e) {
            SPDLOG_LOGGER_ERROR(logger, "Exception when creating configuration file! Error: {}", e.what());
        }
    }
    if (_args->configData) {
        const std::string text(*_args->configData);
        SPDLOG_LOGGER_DEBUG(logger, "Loading Configuration from command line: {}", text);
        mergeDocument("the command line (-d)", text);
    }

    // Cleared so that a repeated call does not keep sinks from an earlier configuration.
    _loggerSinks.clear();
    for (const auto& entry : _config->logging.sinks.consoleSinks) {
        if (entry.enable) _loggerSinks.push_back(makeConsoleSink(entry));
    }
    for (const auto& entry : _config->logging.sinks.fileSinks) {
        // Only the entry's Linux directory is used; an entry without one is skipped whether or not
        // it is enabled.
        if (entry.path.lin.empty()) {
            SPDLOG_LOGGER_DEBUG(logger, "File logger is missing log directory for current operating system. "
                                        "Skipping this logger.");
            continue;
        }
        const auto directory = Corvanta::Filesystem::normalizePath(entry.path.lin);
        SPDLOG_LOGGER_DEBUG(logger, "Normalized output log directory: {}", directory.string());
        // The directory is normalised and logged before the enable check, so disabled entries also
        // appear in the debug log.
        if (!entry.enable) continue;
        try {
            _loggerSinks.push_back(makeFileSink(entry, directory));
        } catch (const std::exception& e) {
            // A directory that cannot be made, a file that cannot be opened, or sizes the logging library
            // refuses: the service runs on without this log file.
            SPDLOG_LOGGER_ERROR(logger, "Could not create the log file {} in {}: {}", entry.baseFileName,
                                directory.string(), e.what());
        }
    }

    // Applies to every registered spdlog logger: a background worker flushes them on this
    // interval.
    spdlog::flush_every(Helixd::Configuration::flushIntervalSeconds(_config->logging.flushInterval));

    SPDLOG_LOGGER_DEBUG(logger, "Merged Configuration Object: {}",
                        Corvanta::DataAdapters::AsJsonifiedString(*_config));
}

std::vector<std::shared_ptr<spdlog::sinks::sink>> HelixdStartup::getLoggerSinks() const {
    return _loggerSinks;
}

void HelixdStartup::mergeDocument(const std::string& document, const std::string& text) {
    const auto registry = Corvanta::Logging::LoggerRegistryFactory::getRegistry();
    // Collects the last eight error-level messages logged through the registry while this merge
    // runs. Adding the sink just before the merge and removing it just after limits it to that
    // span.
    auto reasons = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(kMaxMergeReasons);
    reasons->set_level(spdlog::level::err);
    registry->addSink(reasons);
    auto merged = Corvanta::RapidJSON::mergeStructWithString(*_config, text);
    registry->removeSink(reasons);
    // On failure _config stays as it was, so the document has no effect at all; its reasons are
    // kept for logConfigurationFailures.
    if (!merged) {
        SPDLOG_LOGGER_ERROR(logger, "Could not merge configuration into base config");
        ConfigurationFailure failure{document, {}};
        for (const auto& message : reasons->last_raw())
            failure.reasons.emplace_back(message.payload.data(), message.payload.size());
        _configurationFailures.push_back(std::move(failure));
        return;
    }
    // A new store replaces the pointer rather than changing the old one, so anything already
    // holding the previous store keeps it unchanged.
    _config = std::make_shared<Helixd::Configuration::ConfigStore_t>(std::move(*merged));
}

void HelixdStartup::logConfigurationFailures() const {
    for (const auto& failure : _configurationFailures) {
        // E.g. "The configuration from the command line (-d) was not used: reason one; reason
        // two". When no reasons were captured, the fixed text is used instead.
        SPDLOG_LOGGER_ERROR(logger, "The configuration from {} was not used: {}", failure.document,
                            failure.reasons.empty() ? std::string("it could not be merged")
                                                    : fmt::format("{}", fmt::join(failure.reasons, "; ")));
    }
}

bool HelixdStartup::startup() {
    SPDLOG_LOGGER_DEBUG(logger, "Creating HelixManager Instance");
    // A request whose client has left, or whose server stops, takes no turn on its device.
    _helixManager = std::make_shared<HelixManager>(_config, &Corvanta::WebServer::requestAbandoned,
                                                   HelixManager::shareFrom(*_config));

    const auto& https = _config->httpsServer;
    bool httpsEnabled = https.enable;
    std::filesystem::path certificateFile = https.sslCert;
    std::filesystem::path keyFile = https.sslKey;
    // A certificate is generated only when HTTPS is enabled and a file is not configured. A
    // configured file beside an empty one is replaced too, since key and certificate are made
    // together.
    if (httpsEnabled && (certificateFile.empty() || keyFile.empty())) {
        SPDLOG_LOGGER_DEBUG(logger, "Generating Self-Signed Key");
        EVP_PKEY* key = Corvanta::WebServer::generateKey();
        X509* certificate = key != nullptr ? Corvanta::WebServer::generateX509(key) : nullptr;
        if (key == nullptr) {
            SPDLOG_LOGGER_ERROR(logger, "Failed to generate SSL Key, HTTPS server will be disabled");
            httpsEnabled = false;
        } else if (certificate == nullptr) {
            EVP_PKEY_free(key);
            SPDLOG_LOGGER_ERROR(logger, "Failed to generate SSL Certificate, HTTPS server will be disabled");
            httpsEnabled = false;
        } else {
            const auto configPath = getConfigPath();
            // Starts as a failure, so a missing configuration directory or a throw while writing
            // also disables HTTPS.
            oErr written = oErrIO;
            if (configPath) {
                certificateFile = *configPath / "defaultCert.crt";
                keyFile = *configPath / "defaultCert.key";
                try {
                    written = Corvanta::WebServer::writeCertificateToDisk(key, certificate, keyFile,
                                                                          certificateFile);
                } catch (const std::filesystem::filesystem_error& e) {
                    // The configuration directory cannot be made.
                    SPDLOG_LOGGER_ERROR(logger, "Could not create {}: {}", configPath->string(), e.what());
                }
            }
            // Key and certificate are freed once written; the HTTPS server is given the file
            // paths, not these objects.
            EVP_PKEY_free(key);
            X509_free(certificate);
            if (written != oErrNone) {
                SPDLOG_LOGGER_ERROR(logger, "Failed to write SSL Certificate, HTTPS server will be disabled");
                httpsEnabled = false;
            }
        }
    }

    // Each enabled server that does not listen, with its cause.
    std::vector<std::string> failures;
    bool listening = false;
    // Recorded here because HTTPS is then never attempted below.
    if (https.enable && !httpsEnabled) failures.push_back("HTTPS server: no certificate could be made");

    const auto& http = _config->httpServer;
    if (http.enable) {
        SPDLOG_LOGGER_DEBUG(logger, "Creating HTTP CorvWebServer Instance on {}:{} with thread-count: {}",
                            http.address, http.port, http.threadCount);
        std::string failure;
        _httpServer = startServer(
            "HTTP",
            [&] { return Corvanta::WebServer::createHTTPServer(http.address, http.port, http.threadCount); },
            failure);
        // An empty failure text means startServer saw the server listening.
        if (failure.empty()) listening = true;
        else failures.push_back("HTTP server: " + failure);
    }

    if (httpsEnabled) {
        SPDLOG_LOGGER_DEBUG(logger, "Creating HTTPS CorvWebServer Instance on {}:{} with thread-count: {}",
                            https.address, https.port, https.threadCount);
        std::string failure;
        _httpsServer = startServer(
            "HTTPS",
            [&] {
                try {
                    return Corvanta::WebServer::createHTTPSServer(https.address, https.port, https.threadCount,
                                                                  certificateFile.string(), keyFile.string());
                } catch (const std::exception& e) {
                    throw std::runtime_error(fmt::format("certificate {} and key {} cannot be loaded: {}",
                                                         certificateFile.string(), keyFile.string(),
                                                         e.what()));
                }
            },
            failure);
        if (failure.empty()) listening = true;
        else failures.push_back("HTTPS server: " + failure);
    }

    SPDLOG_LOGGER_DEBUG(logger, "Starting HelixManager");
    // Started after the servers are set up, whether or not any of them listens.
    _helixManager->start();

    // True when some server listens, or when no enabled server failed, e.g. both are disabled. It
    // is false when there are failures and nothing listens.
    if (listening || failures.empty()) return true;
    SPDLOG_LOGGER_ERROR(logger, "No web server is running, the service stops. {}", fmt::join(failures, "; "));
    return false;
}

std::shared_ptr<Corvanta::WebServer::CorvWebServer>
HelixdStartup::startServer(const std::string& kind,
                           const std::function<std::shared_ptr<Corvanta::WebServer::CorvWebServer>()>& create,
                           std::string& failure) {
    std::shared_ptr<Corvanta::WebServer::CorvWebServer> server;
    try {
        // A server that cannot be created gets no endpoints and comes back null, so shutdown skips
        // it.
        server = create();
    } catch (const std::exception& e) {
        failure = e.what();
        SPDLOG_LOGGER_ERROR(logger, "Could not create the {} server: {}", kind, failure);
        return nullptr;
    }
    // Endpoints are bound before the server is enabled, so no request can arrive before its
    // handler exists.
    registerEndpoints(server);
    SPDLOG_LOGGER_DEBUG(logger, "Starting {} Web Server processing threads", kind);
    server->serverEnable(true);
    // waitForListening yields an error text, or none when the server listens. The server is
    // returned even when it failed to listen, so shutdown still disables it.
    failure = server->waitForListening().value_or("");
    return server;
}

void HelixdStartup::registerEndpoints(const std::shared_ptr<Corvanta::WebServer::CorvWebServer>& server) {
    using namespace EndpointBinder;
    // Made on the first server's call and reused for the second, so both servers answer from one
    // source and one poller.
    if (!_devicesState) _devicesState = std::make_shared<CorvDevicesStateSource>(_config, _helixManager);
    _binders.insert(std::make_unique<CorvDevicesStateBinder>(server, _devicesState));
    _binders.insert(std::make_unique<HelixworkAsHttpBinder>(server, _helixManager));
    if (!_usbDevices) _usbDevices = std::make_shared<UsbDevicesSource>(_config, _helixManager, g_libusbContext);
    _binders.insert(std::make_unique<UsbDevicesProviderBinder>(server, _usbDevices));
    _binders.insert(std::make_unique<CorvDevicesProviderBinder>(server, _helixManager));
    _binders.insert(std::make_unique<CorsPermissionsBinder>(server));
    registerWebapps(server);
    _binders.insert(std::make_unique<VersionBinder>(server));
}

void HelixdStartup::registerWebapps(const std::shared_ptr<Corvanta::WebServer::CorvWebServer>& server) {
    const auto resources = getResourcesPath();
    if (!resources) {
        SPDLOG_LOGGER_WARN(logger, "The service's own path is unknown: no webapps are served");
        return;
    }
    const auto directory = *resources / "webapps";
    SPDLOG_LOGGER_DEBUG(logger, "Registering webapps from {}", directory.string());
    std::error_code error;
    // A missing or unreadable webapps folder returns before the no-GUI warning below.
    if (!std::filesystem::is_directory(directory, error)) return;

    std::set<std::filesystem::path> webapps;
    std::filesystem::directory_iterator entries(directory, error);
    // The error_code forms end the loop at the first read error instead of throwing; that error is
    // logged after the loop.
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        const auto& entry = *entries;
        SPDLOG_LOGGER_DEBUG(logger, "Examining webapp: {}", entry.path().string());
        std::error_code ignored;
        // Only folders that hold an index.html count as webapps.
        if (!std::filesystem::is_directory(entry.path(), ignored) ||
            !std::filesystem::exists(entry.path() / "index.html", ignored))
            continue;
        const auto name = entry.path().filename().string();
        if (!isServableWebappName(name)) {
            SPDLOG_LOGGER_ERROR(logger, "Skipping webapp {}: its name cannot be part of a URL path",
                                entry.path().string());
            continue;
        }
        SPDLOG_LOGGER_DEBUG(logger, "Registering endpoint: /gui/{}", name);
        try {
            _binders.insert(
                std::make_unique<EndpointBinder::ServeFileBinder>(server, "/gui/" + name, entry.path()));
            // Recorded only after its binder is in place, so the count below covers webapps that
            // are actually served.
            webapps.insert(entry.path());
        } catch (const std::exception& e) {
            SPDLOG_LOGGER_ERROR(logger, "Could not register webapp {}: {}", name, e.what());
        }
    }
    if (error) SPDLOG_LOGGER_ERROR(logger, "Could not read {}: {}", directory.string(), error.message());

    if (webapps.empty()) {
        SPDLOG_LOGGER_WARN(logger, "No GUI endpoints registered");
    } else if (webapps.size() == 1) {
        const auto name = webapps.begin()->filename().string();
        SPDLOG_LOGGER_DEBUG(logger, "Registering a singular redirect to GUI app {}", name);
        _binders.insert(std::make_unique<EndpointBinder::RedirectBinder>(server, "/", "/gui/" + name));
        _binders.insert(std::make_unique<EndpointBinder::RedirectBinder>(server, "/index.html",
                                                                         "/gui/" + name + "/index.html"));
    }
}

void HelixdStartup::shutdown() {
    // The pollers and the device scan stop at once, without waiting: a hub read in progress gives up
    // before its next exchange, so it is over within the wait below instead of holding up the end. The
    // endpoints answer from the last results meanwhile, and device requests are still served.
    if (_devicesState) _devicesState->provider.stopPolling();
    if (_usbDevices) _usbDevices->provider.stopPolling();
    if (_helixManager) _helixManager->beginStop();
    // The servers are handled in turn, HTTP then HTTPS, so the waits add up to about four seconds
    // when both listen.
    for (const auto& server : {_httpServer, _httpsServer}) {
        if (!server) continue;
        SPDLOG_LOGGER_DEBUG(logger, "Waiting to shut down web server");
        // Requests are still served meanwhile; a server that never listened has none to finish.
        if (!server->waitForListening()) std::this_thread::sleep_for(std::chrono::milliseconds(2000));
        SPDLOG_LOGGER_DEBUG(logger, "Shutting down web server");
        server->serverEnable(false);
    }
    if (_helixManager) {
        SPDLOG_LOGGER_DEBUG(logger, "Shutting down Helix Manager");
        // Stopped last, after both servers are disabled, so requests served during the waits can
        // still reach their devices.
        _helixManager->stop();
    }
}
