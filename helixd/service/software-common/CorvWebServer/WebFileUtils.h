#pragma once
// File work behind the static web applications: mapping a request path to a file below a directory,
// reading a file, and choosing its media type.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace Corvanta::WebServer {

// Maps requestPath, which lies below urlPrefix, to the same relative path below rootDirectory.
// Throws std::runtime_error("Requested file is out of bounds.") for a path that leads upwards.
std::filesystem::path translatePath(const std::filesystem::path& requestPath,
                                    const std::filesystem::path& urlPrefix,
                                    const std::filesystem::path& rootDirectory);

// The whole content of a regular file. Throws std::runtime_error("Failed to open file.") when the file
// cannot be opened, is not a regular file, or gives fewer bytes than it holds.
std::vector<uint8_t> readFile(std::filesystem::path file);

// The "Content-Type" for the text after the last "." of name (case matters); "text/plain" when unknown.
std::string determineMIMEType(std::string name);

} // namespace Corvanta::WebServer
