#pragma once

#include <QObject>

class QSocketNotifier;

// SIGTERM (systemd's stop, a shutdown) and SIGINT as a Qt signal on the GUI
// thread, through a self-pipe: the handler only writes a byte, and the panel
// ends in order between two kernel passes instead of dying in one.
class TerminationSignals : public QObject
{
    Q_OBJECT

public:
    explicit TerminationSignals(QObject *parent = nullptr);
    ~TerminationSignals() override;

signals:
    void terminationRequested(int signalNumber);

private:
    void readSignal();

    QSocketNotifier *m_notifier = nullptr;
};
