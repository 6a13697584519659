#include "software-common/Filesystem/FilesystemUtils.h"

#include "software-common/Logging/LoggerRegistry.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <pwd.h>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace {

std::shared_ptr<spdlog::logger> logger = Corvanta::Logging::createLogger("FilesystemUtils");

// Buffer size for the re-entrant user database calls; grown while the entry does not fit.
std::size_t initialPasswdBufferSize() {
    const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    return suggested > 0 ? static_cast<std::size_t>(suggested) : 1024;
}

enum class LookupResult { Found, NotFound, Failed };

// Runs getpwnam_r or getpwuid_r (through `lookup`) and copies out the home directory field.
template <class Lookup> LookupResult lookUpHome(Lookup lookup, std::string& home, int& error) {
    std::vector<char> buffer(initialPasswdBufferSize());
    for (;;) {
        passwd entry{};
        passwd* result = nullptr;
        error = lookup(&entry, buffer.data(), buffer.size(), &result);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0) {
            return LookupResult::Failed;
        }
        if (result == nullptr) {
            return LookupResult::NotFound;
        }
        home = result->pw_dir != nullptr ? result->pw_dir : "";
        return LookupResult::Found;
    }
}

boost::optional<std::string> homeOfUser(const std::string& name) {
    std::string home;
    int error = 0;
    const auto found =
        lookUpHome([&name](passwd* entry, char* buffer, std::size_t size,
                           passwd** result) { return getpwnam_r(name.c_str(), entry, buffer, size, result); },
                   home, error);
    if (found != LookupResult::Found || home.empty()) {
        return boost::none;
    }
    return home;
}

} // namespace

namespace Corvanta::Filesystem {

boost::optional<std::filesystem::path> getHomeDirectory() {
    std::string home;
    const char* fromEnvironment = std::getenv("HOME");
    if (fromEnvironment != nullptr && fromEnvironment[0] != '\0') {
        home = fromEnvironment;
    } else {
        int error = 0;
        const auto found =
            lookUpHome([](passwd* entry, char* buffer, std::size_t size,
                          passwd** result) { return getpwuid_r(getuid(), entry, buffer, size, result); },
                       home, error);
        if (found == LookupResult::Failed) {
            logger->error("Error when retrieving home directory: {}",
                          std::error_code(error, std::generic_category()).message());
            return boost::none;
        }
        if (found == LookupResult::NotFound || home.empty()) {
            logger->error("Error when retrieving home directory: {}", "no home directory for this user");
            return boost::none;
        }
    }
    if (home.size() >= kHomeDirectoryMaxSize) {
        logger->error("Home Directory result overflowed maximum size of {}", kHomeDirectoryMaxSize);
        return boost::none;
    }
    return std::filesystem::path(home);
}

std::filesystem::path normalizePath(const std::filesystem::path& path) {
    std::filesystem::path result;
    bool first = true;
    for (const auto& element : path) {
        const std::string text = element.string();
        if (first && !text.empty() && text.front() == '~') {
            boost::optional<std::filesystem::path> home;
            if (text == "~") {
                home = getHomeDirectory();
            } else if (auto userHome = homeOfUser(text.substr(1))) {
                home = std::filesystem::path(*userHome);
            }
            if (!home) {
                logger->warn("Could not normalize path, \"{}\" could not be resolved.", text);
                return path;
            }
            result /= *home;
        } else {
            result /= element;
        }
        first = false;
    }
    return result;
}

std::filesystem::path getExecutablePath() {
    // realpath with a null buffer allocates what the path needs, so no fixed-size buffer limits it.
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath("/proc/self/exe", nullptr), &std::free);
    if (!resolved) {
        logger->error("Could not resolve the executable's path: {}",
                      std::error_code(errno, std::generic_category()).message());
        return {};
    }
    return std::filesystem::path(resolved.get());
}

} // namespace Corvanta::Filesystem
