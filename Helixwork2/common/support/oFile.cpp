/*
 * Wraps C library streams in heap records that carry a marker, the stream and the open mode. Open
 * fills the record and sets the marker last; every other handle call checks marker and stream
 * through isValid, then the mode through canRead or canWrite, before touching the stream. Seek
 * builds on GetSize and GetPosition to range-check its target.
 */
#include "support/oFile.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Stored in check only after a successful open and cleared on close, so isValid refuses records
// never fully opened or already closed.
constexpr uint16_t oVALIDFILE = 0xFEED;
}

struct oFile {
    uint16_t check = 0;
    FILE* stream = nullptr;
    int mode = oFILE_MODE_READ;
};

namespace {

bool isValid(const oFile* file) {
    return file != nullptr && file->check == oVALIDFILE && file->stream != nullptr;
}

bool canRead(const oFile* file) {
    return file->mode == oFILE_MODE_READ || file->mode == oFILE_MODE_APPEND;
}

bool canWrite(const oFile* file) {
    return file->mode == oFILE_MODE_WRITE || file->mode == oFILE_MODE_APPEND;
}

// strnlen stops after 1025 characters, so a long name is never scanned to its end: 1025 or more
// gives true, exactly 1024 passes.
bool nameTooLong(const char* path) {
    return strnlen(path, oFILE_NAME_MAX + 1) > oFILE_NAME_MAX;
}

oErr openFailure(int mode, int error) {
    // A failed open for reading reports oErrNotFound whatever errno says; only write and append
    // map errno.
    if (mode == oFILE_MODE_READ) return oErrNotFound;
    switch (error) {
    case EACCES:
    case EPERM:
        return oErrPermission;
    case EBUSY:
        return oErrBusy;
    default:
        return oErrIO;
    }
}

oFile* fail(oErr* error, oErr reason) {
    if (error != nullptr) *error = reason;
    return nullptr;
}

} // namespace

oFile* oFile_Open(const char* path, int mode, oErr* error) {
    if (path == nullptr || path[0] == '\0') return fail(error, oErrParam);
    if (nameTooLong(path)) return fail(error, oErrFileNameLength);
    // Indexed by mode at the fopen call; the check on the next line keeps that index within these
    // three entries.
    static constexpr const char* OPEN_MODES[] = {"rb", "wb", "ab+"};
    if (mode < oFILE_MODE_READ || mode > oFILE_MODE_APPEND) return fail(error, oErrParam);

    auto* file = new (std::nothrow) oFile;
    if (file == nullptr) return fail(error, oErrMemory);
    file->stream = fopen(path, OPEN_MODES[mode]);
    if (file->stream == nullptr) {
        // errno is taken at once, before delete or any later call can change it.
        int reason = errno;
        delete file;
        return fail(error, openFailure(mode, reason));
    }
    // Puts the initial position at the end, so GetPosition right after opening reports the current
    // length.
    if (mode == oFILE_MODE_APPEND) fseeko(file->stream, 0, SEEK_END);
    file->mode = mode;
    file->check = oVALIDFILE;
    if (error != nullptr) *error = oErrNone;
    return file;
}

oErr oFile_Close(oFile** file) {
    if (file == nullptr) return oErrParam;
    oFile* handle = *file;
    *file = nullptr;
    if (!isValid(handle)) return oErrParam;
    int result = fclose(handle->stream);
    handle->check = 0;
    handle->stream = nullptr;
    delete handle;
    return result == 0 ? oErrNone : oErrIO;
}

bool oFile_Exists(const char* path) {
    if (path == nullptr || nameTooLong(path)) return false;
    struct stat status {};
    return stat(path, &status) == 0 && !S_ISDIR(status.st_mode);
}

oErr oFile_Read(oFile* file, void* buffer, size_t length, size_t* count) {
    if (!isValid(file)) return oErrParam;
    if (!canRead(file)) return oErrMode;
    if (buffer == nullptr) return oErrParam;
    size_t read = fread(buffer, 1, length, file->stream);
    if (count != nullptr) *count = read;
    // A short read is not an error; only zero bytes for a nonzero request gives oErrEOF.
    return read == 0 && length != 0 ? oErrEOF : oErrNone;
}

oErr oFile_Write(oFile* file, const void* data, size_t length, size_t* count) {
    if (!isValid(file)) return oErrParam;
    if (!canWrite(file)) return oErrMode;
    if (data == nullptr) return oErrParam;
    size_t written = fwrite(data, 1, length, file->stream);
    if (count != nullptr) *count = written;
    return written == 0 && length != 0 ? oErrIO : oErrNone;
}

oErr oFile_ReadLine(oFile* file, char* buffer, size_t size, size_t* length) {
    if (length != nullptr) *length = 0;
    if (!isValid(file)) return oErrParam;
    if (!canRead(file)) return oErrMode;
    if (buffer == nullptr || size == 0) return oErrParam;
    // fgets takes an int size, so a larger buffer is used only up to INT32_MAX bytes.
    if (size > static_cast<size_t>(INT32_MAX)) size = INT32_MAX;

    buffer[0] = '\0';
    if (fgets(buffer, static_cast<int>(size), file->stream) == nullptr) {
        buffer[0] = '\0';
        return feof(file->stream) ? oErrEOF : oErrIO;
    }
    size_t read = strlen(buffer);
    if (length != nullptr) *length = read;
    // Example: size 8 and the line abcdefghij: fgets stores 7 characters without a newline, 7
    // equals size - 1, so oErrOverrun and the rest stays in the stream; abcdef plus newline also
    // fills 7 but ends in the newline, so oErrNone.
    if (read == size - 1 && (read == 0 || buffer[read - 1] != '\n')) return oErrOverrun;
    return oErrNone;
}

oErr oFile_GetPosition(oFile* file, uint64_t* position) {
    if (!isValid(file) || position == nullptr) return oErrParam;
    off_t at = ftello(file->stream);
    if (at < 0) return oErrIO;
    *position = static_cast<uint64_t>(at);
    return oErrNone;
}

oErr oFile_GetSize(oFile* file, uint64_t* size) {
    if (!isValid(file) || size == nullptr) return oErrParam;
    *size = 0;
    // The position is saved and restored around the seek to the end, so measuring the size leaves
    // the read or write point where it was.
    off_t at = ftello(file->stream);
    if (at < 0 || fseeko(file->stream, 0, SEEK_END) != 0) return oErrIO;
    off_t end = ftello(file->stream);
    if (fseeko(file->stream, at, SEEK_SET) != 0 || end < 0) return oErrIO;
    *size = static_cast<uint64_t>(end);
    return oErrNone;
}

oErr oFile_Seek(oFile* file, int64_t offset, int origin) {
    if (!isValid(file)) return oErrParam;
    if (origin < oFILE_SEEK_START || origin > oFILE_SEEK_END) return oErrParam;
    uint64_t size = 0;
    uint64_t position = 0;
    if (oFile_GetSize(file, &size) != oErrNone || oFile_GetPosition(file, &position) != oErrNone)
        return oErrIO;

    // Example: size 100, position 40, oFILE_SEEK_CURRENT: offset -50 is below -40 and gives
    // oErrRange, while offset 60 equals 100 - 40 and moves to 100, the end.
    int64_t base = origin == oFILE_SEEK_START     ? 0
                   : origin == oFILE_SEEK_CURRENT ? static_cast<int64_t>(position)
                                                  : static_cast<int64_t>(size);
    // Compare without overflowing: target = base + offset must lie in [0, size].
    if (offset < -base || offset > static_cast<int64_t>(size) - base) return oErrRange;
    return fseeko(file->stream, static_cast<off_t>(base + offset), SEEK_SET) == 0 ? oErrNone : oErrIO;
}

oErr oFile_SetUnbuffered(oFile* file) {
    if (!isValid(file)) return oErrParam;
    if (!canWrite(file)) return oErrMode;
    return setvbuf(file->stream, nullptr, _IONBF, 0) == 0 ? oErrNone : oErrMode;
}

oErr oFile_Printf(oFile* file, const char* format, ...) {
    if (!isValid(file)) return oErrParam;
    if (!canWrite(file)) return oErrMode;
    if (format == nullptr) return oErrParam;
    va_list arguments;
    va_start(arguments, format);
    int result = vfprintf(file->stream, format, arguments);
    va_end(arguments);
    return result < 0 ? oErrIO : oErrNone;
}

oErr oFile_Delete(const char* path) {
    if (path == nullptr) return oErrParam;
    if (nameTooLong(path)) return oErrFileNameLength;
    if (unlink(path) == 0) return oErrNone;
    switch (errno) {
    case ENOENT:
        return oErrNotFound;
    case EACCES:
    case EPERM:
        return oErrPermission;
    default:
        return oErrIO;
    }
}
