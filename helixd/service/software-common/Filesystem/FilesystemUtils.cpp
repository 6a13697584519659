#include "software-common/Filesystem/FilesystemUtils.h"

#include "software-common/Logging/LoggerRegistry.h"
#include "support/oDirectory.h"
#include "support/oError.h"

#include <spdlog/spdlog.h>

#include <array>
#include <cerrno>
#include <climits>
#include <memory>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::shared_ptr<spdlog::logger> logger = Corvanta::Logging::createLogger("FilesystemUtils");

// The home directory of the named user from the user database, or none.
boost::optional<std::string> homeOfUser(const std::string& name) {
    const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
    for (;;) {
        passwd entry{};
        passwd* result = nullptr;
        const int error = getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || result == nullptr || result->pw_dir == nullptr || result->pw_dir[0] == '\0') {
            return boost::none;
        }
        return std::string(result->pw_dir);
    }
}

} // namespace

namespace Corvanta::Filesystem {

boost::optional<std::filesystem::path> getHomeDirectory() {
    // One lookup for the whole system: the link library's (HOME first, then the user database). It
    // always terminates the text, never gives an empty home, and answers oErrOverrun for a home that
    // does not fit.
    std::array<char, kHomeDirectoryMaxSize> buffer{};
    const oErr result = oDirectory_GetHomeDirectory(buffer.data(), buffer.size());
    if (result == oErrOverrun) {
        logger->error("Home Directory result overflowed maximum size of {}", kHomeDirectoryMaxSize);
        return boost::none;
    }
    if (result != oErrNone) {
        logger->error("Error when retrieving home directory: {}", oError_GetErrorText(result));
        return boost::none;
    }
    return std::filesystem::path(buffer.data());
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
    // The link library resolves the executable's path; a resolved path never exceeds PATH_MAX.
    std::vector<char> buffer(PATH_MAX + 1);
    const oErr result = oDirectory_ExecutableFilePath(buffer.data(), buffer.size());
    if (result != oErrNone) {
        logger->error("Could not resolve the executable's path: {}", oError_GetErrorText(result));
        return {};
    }
    return std::filesystem::path(buffer.data());
}

} // namespace Corvanta::Filesystem
