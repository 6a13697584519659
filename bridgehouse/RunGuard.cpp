#include "RunGuard.h"

#include <QCryptographicHash>

QString RunGuard::deriveKeyName(const QString& key, const QString& suffix) {
    QCryptographicHash hash(QCryptographicHash::Sha1);
    hash.addData(key.toUtf8());
    hash.addData(suffix.toUtf8());
    return QString::fromLatin1(hash.result().toHex());
}

RunGuard::RunGuard(const QString& key_)
    : key(key_), memLockKey(deriveKeyName(key_, QStringLiteral("_memLockKey"))),
      sharedmemKey(deriveKeyName(key_, QStringLiteral("_sharedmemKey"))), sharedMem(sharedmemKey),
      memLock(memLockKey, 1, QSystemSemaphore::Open) {
    // A segment left behind by an instance that crashed has no process attached: attaching and detaching
    // once removes it, so it cannot block this start.
    memLock.acquire();
    {
        QSharedMemory leftover(sharedmemKey);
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
