#pragma once
// Keeps a second instance of the application from running: the first instance holds a small shared-memory
// segment for its whole run, and a system semaphore serialises the checks of instances starting together.

#include <QSharedMemory>
#include <QString>
#include <QSystemSemaphore>

class RunGuard {
public:
    explicit RunGuard(const QString& key);
    ~RunGuard();
    RunGuard(const RunGuard&) = delete;
    RunGuard& operator=(const RunGuard&) = delete;

    bool isAnotherRunning();
    bool tryToRun();
    void release();

    // SHA-1 of the key followed by the suffix, as 40 lower-case hexadecimal characters.
    static QString deriveKeyName(const QString& key, const QString& suffix);

private:
    const QString key;
    const QString memLockKey;
    const QString sharedmemKey;
    QSharedMemory sharedMem;
    QSystemSemaphore memLock;
};
