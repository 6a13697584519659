#pragma once
// Ends the event loop when the process gets SIGTERM, SIGINT or SIGHUP (a logout, a kill, Ctrl-C), so the
// application quits as through its menu: the service is stopped and the single-instance guard released,
// instead of leaving the service running without its controller.

#include <QObject>

class QSocketNotifier;

class QuitOnSignal : public QObject {
    Q_OBJECT

public:
    explicit QuitOnSignal(QObject* parent = nullptr);
    ~QuitOnSignal() override;

private slots:
    void signalArrived();

private:
    QSocketNotifier* notifier = nullptr;
};
