/*
 * Adapts an oFile to the oStream interface. create opens the file and hands it to oStream_Create
 * as the stream's reference. A read-mode stream gets only fileGet, and a write-mode stream gets
 * filePut and fileWrite. fileDelete closes the file when the stream is torn down.
 */
#include "stream/oStreamFile.h"

#include "support/oFile.h"

namespace {

oErr fileGet(uint8_t* byte, void* reference) {
    size_t count = 0;
    const oErr result = oFile_Read(static_cast<oFile*>(reference), byte, 1, &count);
    if (result != oErrNone) return result;
    // A successful read that yields no byte means the end of the file.
    return count == 1 ? oErrNone : oErrEOF;
}

oErr fileWrite(const uint8_t* data, uint32_t length, void* reference, oStream*) {
    size_t count = 0;
    const oErr result = oFile_Write(static_cast<oFile*>(reference), data, length, &count);
    if (result != oErrNone) return result;
    // A write that stores fewer bytes than asked counts as an I/O error.
    return count == length ? oErrNone : oErrIO;
}

oErr filePut(uint8_t byte, void* reference) {
    return fileWrite(&byte, 1, reference, nullptr);
}

oErr fileDelete(void* reference) {
    auto* file = static_cast<oFile*>(reference);
    return oFile_Close(&file);
}

oErr create(const char* path, int mode, oStream** stream) {
    if (stream == nullptr) return oErrResource;
    *stream = nullptr;
    if (path == nullptr) return oErrResource;
    oFile* file = oFile_Open(path, mode);
    if (file == nullptr) return oErrResource;
    *stream = mode == oFILE_MODE_READ ? oStream_Create(fileGet, nullptr, nullptr, fileDelete, file)
                                      : oStream_Create(nullptr, filePut, fileWrite, fileDelete, file);
    // No stream exists to own the file, so it is closed here.
    if (*stream == nullptr) {
        oFile_Close(&file);
        return oErrResource;
    }
    return oErrNone;
}

} // namespace

oErr oStream_CreateFileInput(const char* path, oStream** stream) {
    return create(path, oFILE_MODE_READ, stream);
}

oErr oStream_CreateFileOutput(const char* path, oStream** stream) {
    return create(path, oFILE_MODE_WRITE, stream);
}
