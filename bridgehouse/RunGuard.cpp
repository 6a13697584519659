#include "RunGuard.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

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
    memLock.acquire();
    const bool attached = sharedMem.attach(QSharedMemory::ReadWrite);
    if (attached) sharedMem.detach();
    memLock.release();
    return attached;
}

bool RunGuard::tryToRun() {
    // Asked again while holding the segment: creating it a second time would fail and give it up.
    if (sharedMem.isAttached()) return true;
    if (isAnotherRunning()) return false;
    memLock.acquire();
    const bool created = sharedMem.create(8, QSharedMemory::ReadWrite);
    memLock.release();
    if (!created) {
        release();
        return false;
    }
    return true;
}

void RunGuard::release() {
    memLock.acquire();
    if (sharedMem.isAttached()) sharedMem.detach();
    memLock.release();
}
