#pragma once
// Where the user's home is, tilde expansion, and where the running executable lives.

#include <boost/optional.hpp>

#include <filesystem>

namespace Corvanta::Filesystem {

// Longest home directory accepted, terminating NUL included.
inline constexpr std::size_t kHomeDirectoryMaxSize = 4096;

// The current user's home directory: HOME when it is set and not empty, else the user database entry.
// None when neither gives a directory: an empty home is no home, never the current directory.
boost::optional<std::filesystem::path> getHomeDirectory();

// Expands a leading `~` or `~user`; everything else stays as it is, except that repeated separators
// merge. A tilde that cannot be resolved leaves the whole path unchanged.
std::filesystem::path normalizePath(const std::filesystem::path& path);

// The absolute path of the running executable with symbolic links resolved, or an empty path.
std::filesystem::path getExecutablePath();

} // namespace Corvanta::Filesystem
