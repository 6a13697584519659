#pragma once
// Directory and path helpers of the link library: the home directory, the executable's path, joining
// paths, creating, listing and deleting directories.

#include "support/oErr.h"

#include <cstddef>
#include <cstdint>

constexpr const char* oDIR_PATH_SEP = "/";
constexpr size_t oDIR_LIST_PATH_SIZE = 2048; // room for an entry's joined path while listing or deleting

// The current user's home directory: HOME when it is set and not empty, otherwise the user database
// entry of the real user id. The text is always terminated. oErrParam for a null buffer or length 0;
// oErrNotFound when there is no home; oErrOverrun when the home does not fit (the buffer then holds an
// empty text: a cut path would name another directory).
oErr oDirectory_GetHomeDirectory(char* buffer, size_t length);

// True when the path names an existing directory.
bool oDirectory_Exists(const char* path);

// Makes the directory and every missing parent with the given mode. oErrNone when it exists already;
// oErrPermission when a creation fails (the walk stops there); oErrParam for a null or empty path.
oErr oDirectory_Ensure(const char* path, unsigned int mode);

// Joins a null-terminated list of at most 10 path elements (the first included) into the buffer,
// putting one separator between elements that have none. oErrParam for a null buffer, size 0, more than
// 10 elements or an element that is the buffer itself (nothing is written then); oErrOverrun when the
// text does not fit, which ends the join with the elements joined so far.
oErr oDirectory_BuildPath(char* buffer, size_t size, const char* first, ...);

// oDirectory_BuildPath with two elements.
oErr oDirectory_JoinPath(char* buffer, size_t size, const char* directory, const char* name);

// One entry of a directory listing. The path is valid only during the callback.
struct oDirectoryEntry {
    const char* path; // the directory's path joined with the entry's name
    uint32_t size;    // size in bytes (cut to 32 bits)
    bool isDirectory;
};

// Return false to end the listing.
typedef bool (*oDirectoryListCallback)(const oDirectoryEntry* entry, void* reference);

// Calls the callback for every entry of the directory, "." and ".." included, whose status can be read.
// oErrNotFound when the directory cannot be opened, oErrParam for a null path or callback; oErrNone
// after a complete or ended listing.
oErr oDirectory_List(const char* path, oDirectoryListCallback callback, void* reference);

// Deletes the directory with everything in it. Symbolic links are removed, never followed. oErrNotFound
// when the directory cannot be opened; oErrUnknown when anything in it or the directory itself cannot be
// removed (a file that cannot be unlinked is also reported on standard output).
oErr oDirectory_DeleteTree(const char* path);

// Removes an empty directory; oErrUnknown on failure.
oErr oDirectory_Delete(const char* path);

// The current working directory; oErrParam when it cannot be had or does not fit.
oErr oDirectory_CWD(char* buffer, size_t size);

// The resolved path of the running executable. oErrRead when it does not fit, oErrNotFound when the
// system cannot tell (the buffer then holds an empty text), oErrParam for a null buffer or size 0.
oErr oDirectory_ExecutableFilePath(char* buffer, size_t size);
