#include "software-common/CorvWebServer/WebFileUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace Corvanta::WebServer {

std::filesystem::path translatePath(const std::filesystem::path& requestPath,
                                    const std::filesystem::path& urlPrefix,
                                    const std::filesystem::path& rootDirectory) {
    const auto relative = requestPath.lexically_relative(urlPrefix);
    // The text test also refuses "x/../y", which would stay inside; the normalised test catches a path that
    // ends by going up ("..", "./..").
    if (relative.string().find("../") != std::string::npos || relative.lexically_normal() == "..") {
        throw std::runtime_error("Requested file is out of bounds.");
    }
    return rootDirectory / relative;
}

namespace {

// Closes the descriptor on every way out of readFile.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : _fd(fd) {}
    ~FileDescriptor() {
        if (_fd >= 0) ::close(_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return _fd; }

private:
    int _fd;
};

} // namespace

std::vector<uint8_t> readFile(std::filesystem::path file) {
    // O_NONBLOCK keeps a FIFO from blocking the open; it changes nothing for a regular file.
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    // On Linux a directory opens like a file; only a regular file has a size worth trusting.
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        throw std::runtime_error("Failed to open file.");
    }
    std::vector<uint8_t> content(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::read(fd.get(), content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    if (done != content.size()) throw std::runtime_error("Failed to open file.");
    return content;
}

std::string determineMIMEType(std::string name) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> types{{
        {"html", "text/html"},
        {"css", "text/css"},
        {"js", "text/javascript"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"png", "image/png"},
        {"gif", "image/gif"},
        {"svg", "image/svg+xml"},
    }};
    const auto dot = name.rfind('.');
    const std::string_view extension =
        dot == std::string::npos ? std::string_view(name) : std::string_view(name).substr(dot + 1);
    for (const auto& [ext, type] : types) {
        if (ext == extension) return std::string(type);
    }
    return "text/plain";
}

} // namespace Corvanta::WebServer
