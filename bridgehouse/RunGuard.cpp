#include "RunGuard.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
// The segment's first byte: what the instance that holds it is doing.
constexpr char kRunning = 0;
constexpr char kQuitting = 'Q';
constexpr int kSegmentSize = 8;
// How often a start that waits for a quitting instance looks again.
constexpr unsigned long kQuitPollMs = 50;
} // namespace

QString RunGuard::deriveKeyName(const QString& key, const QString& suffix) {
    QCryptographicHash hash(QCryptographicHash::Sha1);
    hash.addData(key.toUtf8());
    hash.addData(suffix.toUtf8());
    return QString::fromLatin1(hash.result().toHex());
}

QString RunGuard::keyDirectory() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QFileInfo(runtime).isDir()) return runtime;
    return QDir::homePath();
}

QString RunGuard::keyFile(const QString& keyName, const QString& directory) {
    return directory + QStringLiteral("/.bridgehouse-") + keyName;
}

RunGuard::MemLock::MemLock(const QString& path) {
    fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}

RunGuard::MemLock::~MemLock() {
    if (fd >= 0) ::close(fd);
}

void RunGuard::MemLock::acquire() {
    // Without the file the steps run unserialised, as two instances never started at the same moment would.
    if (fd < 0) return;
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
}

void RunGuard::MemLock::release() {
    if (fd >= 0) ::flock(fd, LOCK_UN);
}

RunGuard::RunGuard(const QString& key_)
    : key(key_), memLockKey(deriveKeyName(key_, QStringLiteral("_memLockKey"))),
      sharedmemKey(deriveKeyName(key_, QStringLiteral("_sharedmemKey"))), memLock(keyFile(memLockKey)) {
    sharedMem.setNativeKey(keyFile(sharedmemKey));
    // A segment left behind by an instance that crashed has no process attached: attaching and detaching
    // once removes it, so it cannot block this start.
    memLock.acquire();
    {
        QSharedMemory leftover;
        leftover.setNativeKey(keyFile(sharedmemKey));
        leftover.attach(QSharedMemory::ReadWrite);
    }
    memLock.release();
}

RunGuard::~RunGuard() {
    release();
}

bool RunGuard::isAnotherRunning() {
    if (sharedMem.isAttached()) return false;
    return holder() != Holder::None;
}

RunGuard::Holder RunGuard::holder() {
    memLock.acquire();
    Holder result = Holder::None;
    if (sharedMem.attach(QSharedMemory::ReadWrite)) {
        const bool quitting =
            sharedMem.size() > 0 && static_cast<const char*>(sharedMem.constData())[0] == kQuitting;
        result = quitting ? Holder::Quitting : Holder::Running;
        sharedMem.detach();
    }
    memLock.release();
    return result;
}

bool RunGuard::tryToRun() {
    // Asked again while holding the segment: creating it a second time would fail and give it up.
    if (sharedMem.isAttached()) return true;
    if (isAnotherRunning()) return false;
    memLock.acquire();
    const bool created = sharedMem.create(kSegmentSize, QSharedMemory::ReadWrite);
    if (created) std::memset(sharedMem.data(), kRunning, kSegmentSize);
    memLock.release();
    if (!created) {
        release();
        return false;
    }
    return true;
}

bool RunGuard::tryToRun(std::chrono::milliseconds quitWait) {
    const QDeadlineTimer deadline(quitWait);
    bool told = false;
    while (!tryToRun()) {
        // The holder may have gone between the two looks (None): then the next try is worth it too.
        if (holder() == Holder::Running || deadline.hasExpired()) return false;
        if (!told) {
            qInfo() << "Another instance is quitting; waiting for it to end.";
            told = true;
        }
        QThread::msleep(kQuitPollMs);
    }
    return true;
}

void RunGuard::markQuitting() {
    memLock.acquire();
    if (sharedMem.isAttached()) static_cast<char*>(sharedMem.data())[0] = kQuitting;
    memLock.release();
}

void RunGuard::release() {
    memLock.acquire();
    if (sharedMem.isAttached()) sharedMem.detach();
    memLock.release();
}
