#pragma once
// The real helixd_service as a child process for end-to-end tests: its own home directory in a scratch
// folder, its standard output and error in a file, stop signals, and a bounded wait for its exit.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace servicetest {

// Who may enter a scratch folder.
enum class ScratchAccess {
    // The test's user: below the test's build directory, on the same file system as the built service.
    owner,
    // Every user may enter and read it, wherever the checkout or TMPDIR lie: below the first of the build
    // directory, TMPDIR, /tmp and /var/tmp whose parents every user may pass.
    everyone,
};

// A fresh folder; removed with the object.
class ScratchDirectory {
public:
    explicit ScratchDirectory(ScratchAccess access = ScratchAccess::owner);
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::filesystem::path& path() const { return _path; }

private:
    std::filesystem::path _path;
};

// Writes text to the file, creating its parent folders.
void writeFile(const std::filesystem::path& file, const std::string& text);
std::string readFile(const std::filesystem::path& file);
// Puts the file at to (whose folder must exist): a hard link where the file systems allow it, else a copy.
void linkOrCopy(const std::filesystem::path& from, const std::filesystem::path& to);

class ServiceProcess {
public:
    // The built service, as the build put it into <build>/bin.
    static std::filesystem::path builtExecutable();

    // Nothing runs until start. HOME is home; extraEnvironment entries ("NAME=value") replace or add.
    ServiceProcess(std::filesystem::path home, std::vector<std::string> args,
                   std::vector<std::string> extraEnvironment = {},
                   std::filesystem::path executable = builtExecutable());
    // Kills a service that is still running.
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    bool start();
    // The same as another user (the caller must be root). That user may not reach the build (a checkout in
    // a folder of the test's user alone), so it runs a copy of the service and of the Resources folder
    // beside it from a folder every user may enter; a faked USB tree (UMOCKDEV_DIR) that it cannot reach
    // is mounted there for it alone.
    bool startAsUser(uid_t user, gid_t group);
    // Sends the signal. False when the process is gone.
    bool signal(int number);
    // Waits (bounded) for the exit: the exit status, or -1000 - signal number when a signal ended it, or
    // none when it still runs after limit (it is then killed).
    std::optional<int> waitForExit(std::chrono::seconds limit = std::chrono::seconds(60));
    // Runs to completion (for the options that end the process at once) and returns the exit status.
    std::optional<int> run(std::chrono::seconds limit = std::chrono::seconds(60));

    // Everything written to standard output and error so far.
    std::string output() const;
    // Whether the output holds text, now or within limit; gives up early when the process has ended.
    bool waitForOutput(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60));
    // True once the service waits for its stop signal.
    bool waitUntilRunning() { return waitForOutput("Helixd Web Server Started, waiting for interrupt."); }

    // The running process, for reading what it holds under /proc; -1 before start.
    pid_t pid() const { return _pid; }
    const std::filesystem::path& home() const { return _home; }
    std::filesystem::path configDirectory() const { return _home / ".corvanta" / "Helixd" / "config"; }
    std::filesystem::path logFile() const { return _home / ".corvanta" / "Helixd" / "log" / "helixd.log"; }

private:
    bool exited();

    std::filesystem::path _home;
    std::vector<std::string> _args;
    std::vector<std::string> _environment;
    std::filesystem::path _executable;
    std::filesystem::path _outputFile;
    pid_t _pid = -1;
    std::optional<int> _status;
    // What startAsUser gives the other user.
    std::optional<ScratchDirectory> _runFolder;
};

// How often needle occurs in text (a service's output, say) from position from on.
size_t occurrences(const std::string& text, const std::string& needle, size_t from = 0);

// The JSON object logged after "Merged Configuration Object: " (the first one), or an empty text.
std::string mergedConfigurationText(const std::string& output);

// -d text for a service on 127.0.0.1 only: HTTP on httpPort when not 0, HTTPS on httpsPort when not 0
// (either disabled otherwise), and fast polling; extra members are added to the top-level object, extra
// polling members to "pollingRates".
std::string loopbackConfiguration(uint16_t httpPort, uint16_t httpsPort, const std::string& extraMembers = "",
                                  const std::string& extraPollingMembers = "");

} // namespace servicetest
