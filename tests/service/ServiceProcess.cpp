/*
 * Runs the service executable as a child of the test and watches it until it ends: start launches
 * it through posix_spawn, while startAsUser forks, mounts the faked USB tree where needed and
 * drops to another user before exec. The child's standard output and error go to a file in its
 * home folder, which output, waitForOutput and mergedConfigurationText read back while it runs.
 * exited reaps the child once and keeps its status, and signal, waitForExit and the destructor
 * check that status so a reaped pid is never signalled or waited on again.
 */
#include "ServiceProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

// The test process's environment, which the constructor copies into each child's, minus the
// entries it replaces.
extern char** environ;

namespace servicetest {

namespace {

// The strings as exec takes them, ending in a null pointer; valid while the strings are.
std::vector<char*> execPointers(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (auto& s : strings)
        pointers.push_back(s.data());
    // exec needs the null pointer to find the end; the pointers point into the strings' buffers,
    // so the vector must outlive the call that uses them.
    pointers.push_back(nullptr);
    return pointers;
}

// Whether every user may pass through each folder down to this one, and enter it.
bool everyoneMayEnter(const std::filesystem::path& folder) {
    std::filesystem::path at;
    // Checks each prefix of the absolute path in turn, e.g. "/", "/tmp", "/tmp/a", and each must
    // be a folder with the others-execute bit; stat follows symlinks, so a linked folder is judged
    // by its target.
    for (const auto& part : std::filesystem::absolute(folder)) {
        at /= part;
        struct stat info {};
        if (::stat(at.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || (info.st_mode & S_IXOTH) == 0)
            return false;
    }
    return true;
}

// With owner access the build's own scratch folder is enough. For everyone access the base must
// also be reachable by another user, so it tries that folder, then an absolute TMPDIR, then /tmp
// and /var/tmp, and throws when none passes.
std::filesystem::path scratchBase(ScratchAccess access) {
    const std::filesystem::path own(HELIXD_TEST_SCRATCH);
    std::filesystem::create_directories(own);
    if (access == ScratchAccess::owner) return own;
    std::vector<std::filesystem::path> candidates{own};
    if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp == '/') candidates.emplace_back(tmp);
    candidates.insert(candidates.end(), {"/tmp", "/var/tmp"});
    for (const auto& candidate : candidates)
        if (everyoneMayEnter(candidate)) return candidate;
    throw std::runtime_error("no temporary folder that every user may enter");
}

// In a child that is about to exec: says why it cannot and ends.
[[noreturn]] void childFails(const char* why, int status) {
    // Uses write and _exit because a forked child may only make async-signal-safe calls; a failed
    // write is ignored since the child ends either way.
    const ssize_t ignored = ::write(STDERR_FILENO, why, std::strlen(why));
    (void)ignored;
    ::_exit(status);
}

} // namespace

ScratchDirectory::ScratchDirectory(ScratchAccess access) {
    // mkdtemp replaces the XXXXXX in the buffer in place, so pattern then holds the created
    // folder's path.
    std::string pattern = (scratchBase(access) / "helixd-case-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    _path = pattern;
    // Mode 0755, so another user may list and enter the folder but not write in it.
    if (access == ScratchAccess::everyone)
        std::filesystem::permissions(
            _path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                       std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                       std::filesystem::perms::others_exec);
}

ScratchDirectory::~ScratchDirectory() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(_path, ignored);
}

void writeFile(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream stream(file, std::ios::binary | std::ios::trunc);
    stream << text;
}

std::string readFile(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

void linkOrCopy(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code error;
    // Linking fails, e.g., across filesystems; then the file is copied, and copy_file throws if
    // that fails too.
    std::filesystem::create_hard_link(from, to, error);
    if (error) std::filesystem::copy_file(from, to);
}

std::filesystem::path ServiceProcess::builtExecutable() {
    return HELIXD_SERVICE_PATH;
}

ServiceProcess::ServiceProcess(std::filesystem::path home, std::vector<std::string> args,
                               std::vector<std::string> extraEnvironment, std::filesystem::path executable)
    : _home(std::move(home)), _args(std::move(args)), _executable(std::move(executable)),
      _outputFile(_home / "service-output.txt") {
    // The name keeps its '=', so "PATH=/bin" yields "PATH=" and is dropped when an extra entry
    // starts with it; HOME is always dropped here and set again below.
    auto replaces = [&](const std::string& entry) {
        const auto name = entry.substr(0, entry.find('=') + 1);
        for (const auto& extra : extraEnvironment)
            if (extra.compare(0, name.size(), name) == 0) return true;
        return name == "HOME=";
    };
    for (char** e = environ; *e != nullptr; ++e) {
        if (!replaces(*e)) _environment.emplace_back(*e);
    }
    // HOME becomes the given home unless an extra entry supplies one; extras go last.
    const bool ownHome = std::none_of(extraEnvironment.begin(), extraEnvironment.end(),
                                      [](const std::string& e) { return e.rfind("HOME=", 0) == 0; });
    if (ownHome) _environment.push_back("HOME=" + _home.string());
    _environment.insert(_environment.end(), extraEnvironment.begin(), extraEnvironment.end());
}

ServiceProcess::~ServiceProcess() {
    // A child that was never reaped is killed and waited for, so no zombie or running service
    // outlives the object.
    if (_pid > 0 && !_status) {
        ::kill(_pid, SIGKILL);
        int status = 0;
        ::waitpid(_pid, &status, 0);
    }
}

bool ServiceProcess::start() {
    std::vector<std::string> argv{_executable.string()};
    argv.insert(argv.end(), _args.begin(), _args.end());
    const std::vector<char*> argPointers = execPointers(argv);
    const std::vector<char*> envPointers = execPointers(_environment);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, _outputFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The stdout open comes first, so the dup2 makes stderr share the same truncated file.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // The child starts with no signal blocked and default dispositions, whatever the test runner has.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int result = ::posix_spawn(&_pid, _executable.c_str(), &actions, &attributes, argPointers.data(),
                                     envPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (result != 0) {
        // A pid of -1 makes signal refuse and exited report the missing child as ended.
        _pid = -1;
        return false;
    }
    return true;
}

bool ServiceProcess::startAsUser(uid_t user, gid_t group) {
    namespace fs = std::filesystem;
    // The run folder is open to every user, so the user can reach the executable copied into bin
    // there.
    _runFolder.emplace(ScratchAccess::everyone);
    const fs::path run = _runFolder->path();
    fs::create_directories(run / "bin");
    const fs::path executable = run / "bin" / _executable.filename();
    linkOrCopy(_executable, executable);
    // Resources sits two levels above the executable, e.g. /x/bin/helixd gives /x/Resources, and
    // is copied to the same place relative to the copy.
    const auto resources = _executable.parent_path().parent_path() / "Resources";
    if (fs::is_directory(resources)) fs::copy(resources, run / "Resources", fs::copy_options::recursive);
    std::vector<std::string> environment = _environment;
    fs::path tree;
    const fs::path treeForUser = run / "umockdev";
    // An unreachable UMOCKDEV_DIR is pointed at a folder in the run folder, and the real tree is
    // kept for the child's bind mount.
    for (auto& entry : environment) {
        if (entry.rfind("UMOCKDEV_DIR=", 0) == 0 && !everyoneMayEnter(entry.substr(entry.find('=') + 1))) {
            tree = entry.substr(entry.find('=') + 1);
            fs::create_directory(treeForUser);
            entry = "UMOCKDEV_DIR=" + treeForUser.string();
        }
    }

    std::vector<std::string> argv{executable.string()};
    argv.insert(argv.end(), _args.begin(), _args.end());
    const std::vector<char*> argPointers = execPointers(argv);
    const std::vector<char*> envPointers = execPointers(environment);
    // Opened by this (privileged) process, so the user needs no right to the scratch folder.
    const int output = ::open(_outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (output < 0) return false;
    // The empty mask is built before fork, so the child only has to apply it.
    sigset_t none;
    sigemptyset(&none);
    _pid = ::fork();
    if (_pid == 0) {
        // Only async-signal-safe calls from here on.
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // output was opened with O_CLOEXEC, so the original descriptor closes at exec while the
        // dup2 copies stay open.
        const int in = ::open("/dev/null", O_RDONLY);
        if (in < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0 ||
            ::dup2(output, STDERR_FILENO) < 0)
            ::_exit(126);
        // The faked USB tree lies where the user cannot pass (below a private TMPDIR): a mount of it in a
        // folder the user may enter, seen by this child alone.
        if (!tree.empty() && (::unshare(CLONE_NEWNS) != 0 ||
                              ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                              ::mount(tree.c_str(), treeForUser.c_str(), nullptr, MS_BIND, nullptr) != 0))
            childFails("could not mount the faked USB tree where the user may reach it\n", 125);
        // setgroups and setgid must come before setuid, because after the user switch the process
        // may no longer change its groups.
        if (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(user) != 0)
            childFails("could not switch to the user\n", 126);
        ::execve(argPointers[0], argPointers.data(), envPointers.data());
        // Reached only if execve failed; exit codes 125, 126 and 127 tell the mount, switch and
        // exec failures apart in waitForExit.
        childFails("could not run the service as the user\n", 127);
    }
    ::close(output);
    // The parent closes its copy of the output file; a failed fork leaves _pid at -1 and returns
    // false.
    return _pid > 0;
}

bool ServiceProcess::signal(int number) {
    // Refuses once the status is known, since a reaped pid may already belong to another process.
    return _pid > 0 && !_status && ::kill(_pid, number) == 0;
}

bool ServiceProcess::exited() {
    if (_status) return true;
    // Without a child there is nothing to wait for, and _status stays empty, so waitForExit then
    // returns no value.
    if (_pid <= 0) return true;
    int status = 0;
    if (::waitpid(_pid, &status, WNOHANG) != _pid) return false;
    // A normal exit keeps its code; death by signal becomes -1000 minus the signal, e.g. SIGTERM
    // (15) gives -1015.
    _status = WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status);
    return true;
}

std::optional<int> ServiceProcess::waitForExit(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exited()) {
        // At the deadline the child is killed and reaped, so a later call or the destructor finds
        // it ended, and the caller gets no value.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(_pid, SIGKILL);
            int status = 0;
            ::waitpid(_pid, &status, 0);
            _status = -1000 - SIGKILL;
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return _status;
}

std::optional<int> ServiceProcess::run(std::chrono::seconds limit) {
    if (!start()) return std::nullopt;
    return waitForExit(limit);
}

std::string ServiceProcess::output() const {
    return readFile(_outputFile);
}

bool ServiceProcess::waitForOutput(const std::string& text, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // exited is taken before output is read, so when the child has ended the read sees its
        // final output and text written just before exit still counts.
        const bool ended = exited();
        if (output().find(text) != std::string::npos) return true;
        if (ended || std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

size_t occurrences(const std::string& text, const std::string& needle, size_t from) {
    size_t count = 0;
    // Matches do not overlap: "aa" occurs twice in "aaaa", at 0 and 2.
    for (size_t at = text.find(needle, from); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

// Returns the object from the first marker through its closing brace, or empty text when the
// marker is missing or the braces never close.
std::string mergedConfigurationText(const std::string& output) {
    const std::string marker = "Merged Configuration Object: ";
    const auto start = output.find(marker);
    if (start == std::string::npos) return {};
    // The object's braces balance; no text in the configuration holds a brace.
    int depth = 0;
    for (auto i = start + marker.size(); i < output.size(); ++i) {
        if (output[i] == '{') ++depth;
        if (output[i] == '}' && --depth == 0)
            return output.substr(start + marker.size(), i + 1 - start - marker.size());
    }
    return {};
}

std::string loopbackConfiguration(uint16_t httpPort, uint16_t httpsPort, const std::string& extraMembers,
                                  const std::string& extraPollingMembers) {
    std::ostringstream text;
    // A port of 0 disables that server, e.g. (8080, 0) enables HTTP on 8080 and writes
    // "enable":false with port 0 for HTTPS; every polling rate is 100, and extra polling members
    // go inside pollingRates while other extras go at the top level.
    text << R"({"httpServer":{"enable":)" << (httpPort != 0 ? "true" : "false")
         << R"(,"address":"127.0.0.1","port":)" << httpPort << R"(},"httpsServer":{"enable":)"
         << (httpsPort != 0 ? "true" : "false") << R"(,"address":"127.0.0.1","port":)" << httpsPort
         << R"(},"pollingRates":{"corvantaDevicesState":100,"devices":100,"helixwork":100)";
    if (!extraPollingMembers.empty()) text << "," << extraPollingMembers;
    text << "}";
    if (!extraMembers.empty()) text << "," << extraMembers;
    text << "}";
    return text.str();
}

} // namespace servicetest
