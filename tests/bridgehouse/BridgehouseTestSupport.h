#pragma once
// Shared pieces of the desktop application's tests: one QApplication per test process, a private settings
// store per test, a capture of the debug log, answers to modal dialogs, and a loose wait.

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMutex>
#include <QPointer>
#include <QSettings>
#include <QSharedMemory>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include "RunGuard.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <ostream>

// Readable QString values in test failures.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace bhtest {

inline QApplication& application() {
    static int argc = 1;
    static char name[] = "bridgehouse_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        auto* created = new QApplication(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        QCoreApplication::setOrganizationName(QStringLiteral("Corvanta"));
        QCoreApplication::setOrganizationDomain(QStringLiteral("corvanta.com"));
        QCoreApplication::setApplicationName(QStringLiteral("Bridgehouse"));
        return created;
    }();
    return *app;
}

// Runs the event loop until pred holds or about timeoutMs have passed; returns pred's last value.
inline bool waitUntil(const std::function<bool()>& pred, int timeoutMs = 10000) {
    QElapsedTimer timer;
    timer.start();
    while (!pred()) {
        if (timer.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// Runs the event loop for about ms milliseconds.
inline void spin(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
}

// The entry of a menu or of one of its submenus with this text; null when there is none.
inline QAction* findAction(QMenu* menu, const QString& text) {
    for (QAction* action : menu->actions()) {
        if (action->text() == text) return action;
        if (action->menu())
            if (QAction* inner = findAction(action->menu(), text)) return inner;
    }
    return nullptr;
}

// The URL a link label shows.
inline QString visibleUrl(const QLabel* label) {
    const QString text = label->text();
    const auto start = text.indexOf('>') + 1;
    return text.mid(start, text.indexOf('<', start) - start);
}

// The process ids that the fake service recorded in one of its files in its directory, oldest first.
inline QStringList serviceRecord(const QString& serviceDir, const QString& name) {
    QFile file(serviceDir + QLatin1Char('/') + name);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The process ids of the fake service's starts.
inline QStringList serviceStarts(const QString& serviceDir) {
    return serviceRecord(serviceDir, QStringLiteral("starts"));
}

// The process ids of the fake services that got a SIGTERM while holding it (see FakeService.cpp).
inline QStringList serviceTerms(const QString& serviceDir) {
    return serviceRecord(serviceDir, QStringLiteral("terms"));
}

// Makes the fake services started from now on take their time to stop: each ends only on the "exit N"
// command after its SIGTERM. Removing the file ends that for later starts.
inline bool holdServiceStops(const QString& serviceDir, bool hold = true) {
    const QString marker = serviceDir + QStringLiteral("/hold-term");
    if (!hold) return QFile::remove(marker);
    QFile file(marker);
    return file.open(QIODevice::WriteOnly);
}

// The per-user settings store of the application, moved into a directory of this test.
class ScopedSettingsStore {
public:
    ScopedSettingsStore() {
        application();
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
    }
    QString path() const { return dir.path(); }
    QString filePath() const { return QSettings().fileName(); }

private:
    QTemporaryDir dir;
};

// Collects every message of Qt's debug log while it lives.
class LogCapture {
public:
    LogCapture() {
        instance() = this;
        previous = qInstallMessageHandler(&LogCapture::handler);
    }
    ~LogCapture() {
        qInstallMessageHandler(previous);
        instance() = nullptr;
    }
    QStringList lines() const {
        QMutexLocker lock(&mutex);
        return captured;
    }
    int count(const QString& text) const {
        QMutexLocker lock(&mutex);
        return static_cast<int>(captured.count(text));
    }
    int countContaining(const QString& text) const {
        QMutexLocker lock(&mutex);
        int n = 0;
        for (const QString& line : captured)
            if (line.contains(text)) ++n;
        return n;
    }
    void clear() {
        QMutexLocker lock(&mutex);
        captured.clear();
    }

private:
    static LogCapture*& instance() {
        static LogCapture* current = nullptr;
        return current;
    }
    static void handler(QtMsgType, const QMessageLogContext&, const QString& message) {
        if (LogCapture* self = instance()) {
            QMutexLocker lock(&self->mutex);
            self->captured.append(message);
        }
    }
    mutable QMutex mutex;
    QStringList captured;
    QtMessageHandler previous = nullptr;
};

// Answers modal dialogs as they open: each answer in turn receives the active modal widget and closes it.
class ModalResponder {
public:
    using Answer = std::function<void(QWidget*)>;
    ModalResponder() {
        QObject::connect(&timer, &QTimer::timeout, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal || answers.empty() || modal == lastAnswered.data()) return;
            lastAnswered = modal;
            Answer answer = std::move(answers.front());
            answers.pop_front();
            answer(modal);
        });
        timer.start(20);
    }
    void push(Answer answer) { answers.push_back(std::move(answer)); }
    bool allUsed() const { return answers.empty(); }

    // A message box answered with the given button; its title and text are recorded.
    struct Seen {
        QString title;
        QString text;
        int count = 0;
    };
    Answer pressOnMessageBox(QMessageBox::StandardButton button, Seen* seen) {
        return [button, seen](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            ASSERT_NE(box, nullptr) << "a message box was expected, found "
                                    << modal->metaObject()->className();
            if (seen) {
                seen->title = box->windowTitle();
                seen->text = box->text();
                ++seen->count;
            }
            QAbstractButton* b = box->button(button);
            ASSERT_NE(b, nullptr);
            b->click();
        };
    }

private:
    QTimer timer;
    std::deque<Answer> answers;
    QPointer<QWidget> lastAnswered;
};

// Removes what single-instance guards on these key names left in the key folder: an instance that was
// killed, or ended without its destructors, leaves its segment behind, and every guard its lock file.
inline void removeGuardLeftovers(const QString& memLockKey, const QString& sharedmemKey,
                                 const QString& directory = RunGuard::keyDirectory()) {
    {
        QSharedMemory segment;
        segment.setNativeKey(RunGuard::keyFile(sharedmemKey, directory));
        if (segment.attach()) segment.detach();
    }
    QFile::remove(RunGuard::keyFile(memLockKey, directory));
}

} // namespace bhtest
