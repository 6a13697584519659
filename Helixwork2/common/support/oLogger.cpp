#include "support/oLogger.h"

#include "support/oThread.h"

#include <atomic>
#include <mutex>
#include <new>

namespace {
constexpr uint16_t oVALIDLOGGER = 0xDEED;
}

struct oLogger {
    uint16_t check = 0;
    uint32_t argument = 0;
    oLoggerCallback callback = nullptr;
    oFile* file = nullptr;
    std::mutex control; // guards thread against racing Enable/Disable; never held while joining
    oThread* thread = nullptr;
    std::atomic<bool> enabled{false};
    // Set by a Destroy on the logger's own thread: the loop frees the record once the writer returns.
    std::atomic<bool> destroyOnExit{false};
};

namespace {

bool isValid(const oLogger* logger) {
    return logger != nullptr && logger->check == oVALIDLOGGER;
}

void release(oLogger* logger) {
    oFile_Close(&logger->file);
    logger->check = 0;
    delete logger;
}

// The logger whose loop runs on this thread, so calls from its writer are recognised.
thread_local const oLogger* loopOf = nullptr;

bool onOwnThread(const oLogger* logger) {
    return loopOf == logger;
}

void* loggerLoop(void* argument) {
    auto* logger = static_cast<oLogger*>(argument);
    loopOf = logger;
    while (logger->enabled.load())
        logger->callback(logger->file, logger->argument);
    loopOf = nullptr;
    if (logger->destroyOnExit.load()) release(logger);
    return nullptr;
}

} // namespace

oLogger* oLogger_Create(uint32_t argument, oLoggerCallback callback, const char* path) {
    if (callback == nullptr) return nullptr;
    oFile* file = oFile_Open(path, oFILE_MODE_APPEND);
    if (file == nullptr) return nullptr;
    if (oFile_SetUnbuffered(file) != oErrNone) {
        oFile_Close(&file);
        return nullptr;
    }
    auto* logger = new (std::nothrow) oLogger;
    if (logger == nullptr) {
        oFile_Close(&file);
        return nullptr;
    }
    logger->argument = argument;
    logger->callback = callback;
    logger->file = file;
    logger->check = oVALIDLOGGER;
    return logger;
}

oErr oLogger_Enable(oLogger* logger) {
    if (!isValid(logger)) return oErrParam;
    std::lock_guard lock(logger->control);
    // The writer's own thread is running (or finishing) the loop: a second loop must never start.
    if (logger->enabled.load() || logger->destroyOnExit.load() || onOwnThread(logger)) return oErrNone;
    logger->enabled = true;
    logger->thread = oThread_Create(loggerLoop, logger);
    if (logger->thread == nullptr) {
        logger->enabled = false;
        return oErrResource;
    }
    return oErrNone;
}

oErr oLogger_Disable(oLogger* logger) {
    if (!isValid(logger)) return oErrParam;
    oThread* thread = nullptr;
    {
        std::lock_guard lock(logger->control);
        if (!logger->enabled.load() || onOwnThread(logger)) return oErrNone;
        logger->enabled = false;
        thread = logger->thread;
        logger->thread = nullptr;
    }
    // Joined outside the lock: the writer may call Enable or Disable itself meanwhile.
    return oThread_Destroy(&thread) == 0 ? oErrNone : oErrUnknown;
}

oErr oLogger_Destroy(oLogger** logger) {
    if (logger == nullptr || !isValid(*logger)) return oErrNone;
    oLogger* record = *logger;
    if (onOwnThread(record)) {
        // The loop reads the record after the writer returns: let the loop free it then.
        std::lock_guard lock(record->control);
        if (record->thread != nullptr) oThread_Destroy(&record->thread); // detaches: no thread joins itself
        record->destroyOnExit = true;
        record->enabled = false;
        *logger = nullptr;
        return oErrNone;
    }
    oErr result = oLogger_Disable(record);
    if (result != oErrNone) return result;
    release(record);
    *logger = nullptr;
    return oErrNone;
}
