#pragma once
// Keeps a second instance of the application from running: the first instance holds a small shared-memory
// segment for its whole run, and a lock file serialises the checks of instances starting together. Both
// are keyed by files in a fixed per-user folder, not in the temporary folder, which TMPDIR may move: two
// instances started with different TMPDIR values still meet. An instance that is quitting marks its
// segment, so that one started meanwhile can wait for it to go instead of giving up.

#include <QSharedMemory>
#include <QString>

#include <chrono>

class RunGuard {
public:
    explicit RunGuard(const QString& key);
    ~RunGuard();
    RunGuard(const RunGuard&) = delete;
    RunGuard& operator=(const RunGuard&) = delete;

    bool isAnotherRunning();
    bool tryToRun();
    // As tryToRun(), but while the instance that runs is quitting, waits up to quitWait for it to go.
    // One that runs on is refused at once.
    bool tryToRun(std::chrono::milliseconds quitWait);
    // Tells instances started from now on that this one is ending (it still holds the guard meanwhile).
    void markQuitting();
    void release();

    // SHA-1 of the key followed by the suffix, as 40 lower-case hexadecimal characters.
    static QString deriveKeyName(const QString& key, const QString& suffix);
    // Where the key files lie: XDG_RUNTIME_DIR when it names a folder, else the home folder.
    static QString keyDirectory();
    // The file that keys a guard's segment or lock, for a derived key name.
    static QString keyFile(const QString& keyName, const QString& directory = keyDirectory());

private:
    enum class Holder { None, Running, Quitting };
    // Who holds the segment, when this guard does not.
    Holder holder();

    // An exclusive lock on the lock file; the kernel drops it when an instance dies holding it.
    class MemLock {
    public:
        explicit MemLock(const QString& path);
        ~MemLock();
        MemLock(const MemLock&) = delete;
        MemLock& operator=(const MemLock&) = delete;
        void acquire();
        void release();

    private:
        int fd = -1;
    };

    const QString key;
    const QString memLockKey;
    const QString sharedmemKey;
    QSharedMemory sharedMem;
    MemLock memLock;
};
