/*
 * Implements the oDirectory helpers on POSIX calls. Path texts are copied whole or not at all, and
 * joins check their room before each copy. The home lookup, executable lookup and listing and
 * deleting functions all build their paths through copyWhole or oDirectory_JoinPath.
 */
#include "support/oDirectory.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int MAX_PATH_ELEMENTS = 10;
constexpr char SEPARATOR = '/';

// Copies a whole text or nothing: a cut path would name another file.
oErr copyWhole(char* buffer, size_t length, const char* text) {
    // For example, length 5 takes "abcd" (size 4) but refuses "abcde".
    size_t size = strlen(text);
    if (size >= length) {
        buffer[0] = '\0';
        return oErrOverrun;
    }
    memcpy(buffer, text, size + 1);
    return oErrNone;
}

oErr copyHomeFromUserDatabase(char* buffer, size_t length) {
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system sets no bound; 16384 is used then.
    size_t scratchSize = suggested > 0 ? static_cast<size_t>(suggested) : 16384;
    constexpr size_t SCRATCH_LIMIT = 1u << 20;
    while (true) {
        char* scratch = static_cast<char*>(malloc(scratchSize));
        if (scratch == nullptr) return oErrMemory;
        passwd entry{};
        passwd* found = nullptr;
        int result = getpwuid_r(getuid(), &entry, scratch, scratchSize, &found);
        // The buffer doubles from 16384 up to 1048576; an ERANGE at that size falls through and
        // gives oErrNotFound.
        if (result == ERANGE && scratchSize < SCRATCH_LIMIT) {
            free(scratch);
            scratchSize *= 2;
            continue;
        }
        oErr error = oErrNotFound;
        // No entry, or an empty home field, leaves oErrNotFound.
        if (result == 0 && found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0')
            error = copyWhole(buffer, length, found->pw_dir);
        free(scratch);
        return error;
    }
}

} // namespace

oErr oDirectory_GetHomeDirectory(char* buffer, size_t length) {
    if (buffer == nullptr || length == 0) return oErrParam;
    // Every failure below leaves this empty text in place.
    buffer[0] = '\0';
    // HOME first, as Linux programs do, so users and tests can point the service at another home.
    const char* home = getenv("HOME");
    if (home != nullptr && home[0] != '\0') return copyWhole(buffer, length, home);
    return copyHomeFromUserDatabase(buffer, length);
}

bool oDirectory_Exists(const char* path) {
    struct stat status {};
    return path != nullptr && stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

oErr oDirectory_Ensure(const char* path, unsigned int mode) {
    if (path == nullptr || path[0] == '\0') return oErrParam;
    if (oDirectory_Exists(path)) return oErrNone;

    char* walk = strdup(path);
    if (walk == nullptr) return oErrMemory;
    // EEXIST counts as success, so parents that already exist are passed over.
    auto create = [mode](const char* prefix) { return mkdir(prefix, mode) == 0 || errno == EEXIST; };
    oErr result = oErrNone;
    // The search starts after the first character, so the root of "/a/b" is never made; "/a" is
    // made here and "/a/b" after the loop.
    for (char* separator = strchr(walk + 1, SEPARATOR); separator != nullptr;
         separator = strchr(separator + 1, SEPARATOR)) {
        // In "a//b" the second slash follows a slash and is skipped.
        if (separator[-1] == SEPARATOR) continue; // empty element of a doubled separator
        *separator = '\0';
        bool created = create(walk);
        *separator = SEPARATOR;
        if (!created) {
            result = oErrPermission;
            break;
        }
    }
    if (result == oErrNone && !create(walk)) result = oErrPermission;
    free(walk);
    return result;
}

namespace {

oErr buildPath(char* buffer, size_t size, const char* first, va_list elements) {
    // first may not be buffer, because buffer[0] is cleared before first is read.
    if (buffer == nullptr || size == 0 || first == nullptr || first == buffer) return oErrParam;

    // Check the whole list before writing anything: an element may not be the buffer itself.
    va_list check;
    // The copy lets the list be walked twice: once to check it, once to join it.
    va_copy(check, elements);
    int count = 1;
    bool aliased = false;
    for (const char* element = va_arg(check, const char*); element != nullptr;
         element = va_arg(check, const char*)) {
        // count includes first, so 10 elements pass and an 11th gives oErrParam.
        if (++count > MAX_PATH_ELEMENTS) break;
        if (element == buffer) aliased = true;
    }
    va_end(check);
    if (count > MAX_PATH_ELEMENTS || aliased) return oErrParam;

    buffer[0] = '\0';
    // For example, size 8 gives room 7; "/tmp" leaves 3, and then "x" needs a separator and one
    // character, leaving 1 for "/tmp/x".
    size_t room = size - 1; // characters left, the terminator not counted
    size_t length = strlen(first);
    if (length >= room) return oErrOverrun;
    memcpy(buffer, first, length + 1);
    room -= length;

    for (const char* element = va_arg(elements, const char*); element != nullptr;
         element = va_arg(elements, const char*)) {
        bool endsInSeparator = length > 0 && buffer[length - 1] == SEPARATOR;
        // A separator is added only when at least one more character can follow it.
        if (room > 1 && !endsInSeparator && element[0] != SEPARATOR) {
            buffer[length++] = SEPARATOR;
            buffer[length] = '\0';
            --room;
        }
        size_t elementLength = strlen(element);
        // The buffer keeps the elements joined so far, still terminated.
        if (elementLength >= room) return oErrOverrun;
        memcpy(buffer + length, element, elementLength + 1);
        length += elementLength;
        room -= elementLength;
    }
    return oErrNone;
}

} // namespace

oErr oDirectory_BuildPath(char* buffer, size_t size, const char* first, ...) {
    va_list elements;
    va_start(elements, first);
    oErr result = buildPath(buffer, size, first, elements);
    va_end(elements);
    return result;
}

oErr oDirectory_JoinPath(char* buffer, size_t size, const char* directory, const char* name) {
    if (name == nullptr) return oErrParam; // a null name would end the list early and hide the mistake
    return oDirectory_BuildPath(buffer, size, directory, name, nullptr);
}

oErr oDirectory_List(const char* path, oDirectoryListCallback callback, void* reference) {
    if (path == nullptr || callback == nullptr) return oErrParam;
    DIR* directory = opendir(path);
    if (directory == nullptr) return oErrNotFound;
    char entryPath[oDIR_LIST_PATH_SIZE];
    while (const dirent* item = readdir(directory)) {
        // Entries whose joined path does not fit, or whose status fails, are skipped.
        if (oDirectory_JoinPath(entryPath, sizeof entryPath, path, item->d_name) != oErrNone) continue;
        struct stat status {};
        if (stat(entryPath, &status) != 0) continue;
        oDirectoryEntry entry{entryPath, static_cast<uint32_t>(status.st_size), S_ISDIR(status.st_mode)};
        if (!callback(&entry, reference)) break;
    }
    closedir(directory);
    return oErrNone;
}

oErr oDirectory_DeleteTree(const char* path) {
    if (path == nullptr) return oErrParam;
    DIR* directory = opendir(path);
    if (directory == nullptr) return oErrNotFound;
    char entryPath[oDIR_LIST_PATH_SIZE];
    while (const dirent* item = readdir(directory)) {
        if (strcmp(item->d_name, ".") == 0 || strcmp(item->d_name, "..") == 0) continue;
        // A path that does not fit stops the walk; the non-empty directory then makes the final
        // rmdir fail.
        if (oDirectory_JoinPath(entryPath, sizeof entryPath, path, item->d_name) != oErrNone) break;
        // lstat: a link to a directory elsewhere is removed, never followed.
        struct stat status {};
        if (lstat(entryPath, &status) == 0 && S_ISDIR(status.st_mode)) {
            // A failed subtree also stops the walk and leaves this directory non-empty.
            if (oDirectory_DeleteTree(entryPath) != oErrNone) break;
        } else if (unlink(entryPath) != 0) {
            std::printf("oDirectory_DeleteTree: %s\n", strerror(errno));
            std::printf("---error unlink-ing file [%s]\n", entryPath);
            std::fflush(stdout);
            break;
        }
    }
    closedir(directory);
    // The result of the whole deletion is the result of removing the directory itself.
    return oDirectory_Delete(path);
}

oErr oDirectory_Delete(const char* path) {
    if (path == nullptr) return oErrParam;
    return rmdir(path) == 0 ? oErrNone : oErrUnknown;
}

oErr oDirectory_CWD(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return oErrParam;
    // A buffer too small for the path also lands here.
    if (getcwd(buffer, size) == nullptr) {
        buffer[0] = '\0';
        return oErrParam;
    }
    return oErrNone;
}

oErr oDirectory_ExecutableFilePath(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return oErrParam;
    buffer[0] = '\0';
    // A null second argument makes realpath allocate the result, which is freed below.
    char* resolved = realpath("/proc/self/exe", nullptr);
    if (resolved == nullptr) return oErrNotFound;
    // An overrun is reported as oErrRead, and copyWhole has already emptied the buffer.
    oErr result = copyWhole(buffer, size, resolved) == oErrNone ? oErrNone : oErrRead;
    free(resolved);
    return result;
}
