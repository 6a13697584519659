#include "Startup/HelixdStartup.h"

#include "EndpointBinders/HelixworkAsHttpBinder.h"
#include "HelixManager/HelixManager.h"
#include "Startup/SourceRevision.h"
#include "software-common/CorvWebServer/CertificateGen.h"
#include "software-common/DataAdapters/EncodeAdapters.h"
#include "software-common/Filesystem/FilesystemUtils.h"
#include "software-common/Logging/LoggerRegistry.h"

#include <fmt/format.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

static std::shared_ptr<spdlog::logger> logger = Corvanta::Logging::createLogger("HelixdStartup");

namespace {

constexpr const char* kHelixdVersion = "1.0.1";

// The time this file was compiled, in asctime's form without its line feed: "Mon Dec  7 09:05:01 2026".
// __DATE__ ("Dec  7 2026") pads a one-digit day with a blank as asctime does; only the weekday is missing.
struct BuildTime {
    char text[25]{};

    constexpr BuildTime() {
        constexpr const char* date = __DATE__;
        constexpr const char* time = __TIME__;
        constexpr const char* months = "JanFebMarAprMayJunJulAugSepOctNovDec";
        constexpr const char* weekdays = "SunMonTueWedThuFriSat";
        int month = 0;
        for (int m = 0; m < 12; ++m) {
            if (date[0] == months[3 * m] && date[1] == months[3 * m + 1] && date[2] == months[3 * m + 2])
                month = m + 1;
        }
        const int day = (date[4] == ' ' ? 0 : date[4] - '0') * 10 + (date[5] - '0');
        const int year =
            (date[7] - '0') * 1000 + (date[8] - '0') * 100 + (date[9] - '0') * 10 + (date[10] - '0');
        // Day of the week (0 Sunday) by Sakamoto's method.
        constexpr int offsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
        const int y = month < 3 ? year - 1 : year;
        const int weekday = (y + y / 4 - y / 100 + y / 400 + offsets[(month + 11) % 12] + day) % 7;
        int n = 0;
        for (int i = 0; i < 3; ++i)
            text[n++] = weekdays[3 * weekday + i];
        text[n++] = ' ';
        for (int i = 0; i < 6; ++i) // "Dec  7"
            text[n++] = date[i];
        text[n++] = ' ';
        for (int i = 0; i < 8; ++i) // "09:05:01"
            text[n++] = time[i];
        text[n++] = ' ';
        for (int i = 7; i < 11; ++i) // "2026"
            text[n++] = date[i];
        text[n] = '\0';
    }
};

constexpr BuildTime kBuildTime;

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
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    std::exit(status);
}

std::string helpText() {
    return fmt::format(
        "Helixd Version {}\nService providing a REST interface to Corvanta Helixwork devices\n\n{}",
        kHelixdVersion, kUsage);
}

std::string versionText() {
    return fmt::format("Helixd Version {}\nBuild ID {}\nBuilt at {}\n", kHelixdVersion,
                       HELIXD_SOURCE_REVISION, kBuildTime.text);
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
[[maybe_unused]] boost::optional<std::filesystem::path> getResourcesPath() {
    const auto executable = Corvanta::Filesystem::getExecutablePath();
    if (executable.empty()) return boost::none;
    return executable.parent_path().parent_path() / "Resources";
}

// Merges one document over the configuration; a failure keeps it as it was.
void mergeInto(std::shared_ptr<Helixd::Configuration::ConfigStore_t>& config, const std::string& text) {
    auto merged = Corvanta::RapidJSON::mergeStructWithString(*config, text);
    if (!merged) {
        SPDLOG_LOGGER_ERROR(logger, "Could not merge configuration into base config");
        return;
    }
    config = std::make_shared<Helixd::Configuration::ConfigStore_t>(std::move(*merged));
}

std::shared_ptr<spdlog::sinks::sink>
makeConsoleSink(const Helixd::Configuration::LoggingSink_Console_t& entry) {
    auto sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>();
    sink->set_level(entry.level);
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
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "-h" || arg == "--help") {
            exitWith(helpText(), 0);
        } else if (arg == "-v" || arg == "--version") {
            exitWith(versionText(), 0);
        } else if (arg == "-f" || arg == "--config-file") {
            if (i + 1 >= args.size()) exitWith(kUsage, 1);
            const std::filesystem::path file(args[++i]);
            std::error_code error;
            if (!std::filesystem::exists(file, error))
                exitWith(fmt::format("Error: Config File \"{}\" does not exist\n\n{}", args[i], kUsage), 1);
            _args->configFiles.push_back(file);
        } else if (arg == "-d" || arg == "--config-data") {
            if (i + 1 >= args.size()) exitWith(kUsage, 1);
            _args->configData = args[++i];
        } else {
            exitWith(fmt::format("Error: Unrecognized parameter \"{}\"\n\n{}", arg, kUsage), 1);
        }
    }
}

HelixdStartup::~HelixdStartup() = default;

void HelixdStartup::readConfiguration() {
    _config = std::make_shared<Helixd::Configuration::ConfigStore_t>(
        Helixd::Configuration::getDefaultConfiguration());

    const auto configPath = getConfigPath();
    if (!configPath) throw std::runtime_error("Could not find configuration path!");

    std::vector<std::filesystem::path> files{*configPath / "config.json"};
    files.insert(files.end(), _args->configFiles.begin(), _args->configFiles.end());
    for (const auto& file : files) {
        try {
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
            mergeInto(_config, text);
        } catch (const std::filesystem::filesystem_error& e) {
            SPDLOG_LOGGER_ERROR(logger, "Exception when creating configuration file! Error: {}", e.what());
        }
    }
    if (_args->configData) {
        const std::string text(*_args->configData);
        SPDLOG_LOGGER_DEBUG(logger, "Loading Configuration from command line: {}", text);
        mergeInto(_config, text);
    }

    _loggerSinks.clear();
    for (const auto& entry : _config->logging.sinks.consoleSinks) {
        if (entry.enable) _loggerSinks.push_back(makeConsoleSink(entry));
    }
    for (const auto& entry : _config->logging.sinks.fileSinks) {
        if (entry.path.lin.empty()) {
            SPDLOG_LOGGER_DEBUG(logger, "File logger is missing log directory for current operating system. "
                                        "Skipping this logger.");
            continue;
        }
        const auto directory = Corvanta::Filesystem::normalizePath(entry.path.lin);
        SPDLOG_LOGGER_DEBUG(logger, "Normalized output log directory: {}", directory.string());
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

    spdlog::flush_every(Helixd::Configuration::flushIntervalSeconds(_config->logging.flushInterval));

    SPDLOG_LOGGER_DEBUG(logger, "Merged Configuration Object: {}",
                        Corvanta::DataAdapters::AsJsonifiedString(*_config));
}

std::vector<std::shared_ptr<spdlog::sinks::sink>> HelixdStartup::getLoggerSinks() const {
    return _loggerSinks;
}

void HelixdStartup::startup() {
    SPDLOG_LOGGER_DEBUG(logger, "Creating HelixManager Instance");
    _helixManager = std::make_shared<HelixManager>(_config);

    const auto& https = _config->httpsServer;
    bool httpsEnabled = https.enable;
    std::filesystem::path certificateFile = https.sslCert;
    std::filesystem::path keyFile = https.sslKey;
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
            EVP_PKEY_free(key);
            X509_free(certificate);
            if (written != oErrNone) {
                SPDLOG_LOGGER_ERROR(logger, "Failed to write SSL Certificate, HTTPS server will be disabled");
                httpsEnabled = false;
            }
        }
    }

    const auto& http = _config->httpServer;
    if (http.enable) {
        SPDLOG_LOGGER_DEBUG(logger, "Creating HTTP CorvWebServer Instance on {}:{} with thread-count: {}",
                            http.address, http.port, http.threadCount);
        _httpServer = Corvanta::WebServer::createHTTPServer(http.address, http.port, http.threadCount);
        registerEndpoints(_httpServer);
        SPDLOG_LOGGER_DEBUG(logger, "Starting HTTP Web Server processing threads");
        _httpServer->serverEnable(true);
    }

    if (httpsEnabled) {
        SPDLOG_LOGGER_DEBUG(logger, "Creating HTTPS CorvWebServer Instance on {}:{} with thread-count: {}",
                            https.address, https.port, https.threadCount);
        try {
            _httpsServer = Corvanta::WebServer::createHTTPSServer(
                https.address, https.port, https.threadCount, certificateFile.string(), keyFile.string());
        } catch (const std::exception& e) {
            SPDLOG_LOGGER_ERROR(logger,
                                "Could not create the HTTPS server with certificate {} and key {}: {}",
                                certificateFile.string(), keyFile.string(), e.what());
        }
        if (_httpsServer) {
            registerEndpoints(_httpsServer);
            SPDLOG_LOGGER_DEBUG(logger, "Starting HTTPS Web Server processing threads");
            _httpsServer->serverEnable(true);
        }
    }

    SPDLOG_LOGGER_DEBUG(logger, "Starting HelixManager");
    _helixManager->start();
}

void HelixdStartup::registerEndpoints(const std::shared_ptr<Corvanta::WebServer::CorvWebServer>& server) {
    _binders.insert(std::make_unique<EndpointBinder::HelixworkAsHttpBinder>(server, _helixManager));
}

void HelixdStartup::shutdown() {
    for (const auto& server : {_httpServer, _httpsServer}) {
        if (!server) continue;
        SPDLOG_LOGGER_DEBUG(logger, "Waiting to shut down web server");
        // Requests are still served meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(2000));
        SPDLOG_LOGGER_DEBUG(logger, "Shutting down web server");
        server->serverEnable(false);
    }
    if (_helixManager) {
        SPDLOG_LOGGER_DEBUG(logger, "Shutting down Helix Manager");
        _helixManager->stop();
    }
}
