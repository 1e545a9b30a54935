#pragma once

#include "kvel21link.h"
#include "kvel21packet.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <memory>

class QCheckBox;
class QLineEdit;
class QProcess;

namespace Ui {
class kvel21testguiClass;
}

// The service console of the KVEL21 line: any request composed field by
// field, sent once or cyclically over the port's link, its replies decoded,
// the line's bit rate and reply time-out, a bus monitor of the console's own
// exchanges and the panel computer's maintenance tools.
class kvel21testgui : public QDialog
{
    Q_OBJECT
public:
    enum Tool { ScreenKeyboardTool, TaskManagerTool, CalibrationTool, DiskCheckTool };
    Q_ENUM(Tool)

    // The port and its link are the main window's and the port stays open;
    // the console only changes its rate and read time-out (to its own
    // 115200 bit/s and 70 ms, queued at once).
    explicit kvel21testgui(KVEL21Link *link, QWidget *parent = nullptr);
    ~kvel21testgui() override;

    KVEL21Link *link() const { return m_link; }

    // A tool's command line: its BATCHPANEL_TOOL_* variable, else the panel
    // computer's default. Empty when the tool cannot be offered at all.
    static QString toolCommand(Tool tool);

    // Most lines the bus monitor keeps; older ones are dropped.
    static constexpr int monitorLineLimit = 5000;
    QStringList monitorLines();
    // Writes the monitor into dataDirectory("monitor") under a name with the
    // date and time; the file's path, or empty when it could not be written.
    QString saveMonitor();

signals:
    // The console is closed, however that was done, and its last request and
    // setting have completed: the port may take other settings and the
    // devices go on.
    void lineReleased();
    void hasSysMes(QString message);

public slots:
    void openCOMPort(QString name);
    void setCOMPortRate(QString rate);
    void setCOMPortReadTimeout(int ms);
    void showHideAddresses(int state);
    void showHideExpandMdMode(int state);
    void showHideExpandMode(int state);
    void sendCommand();
    void sendTimerCommand();
    void startSendCommandTimer();
    void stopSendCommandTimer();
    void setFloatDigits(int digits);
    void convertData(QString text);
    void convertDataOnFly();
    void replyPacketReceived(KVEL21DataPacket packet, quint32 number, quint32 expected);
    void showScreenKbrd();
    void showTaskMgr();
    void showChkdsk();
    void screenCalibrStart();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private slots:
    void requestCompleted(const KVEL21Answer &answer);
    void settingCompleted(int status);
    void exchangeMonitored(const KVEL21Exchange &exchange);
    void flushMonitor();
    void pauseMonitor(bool paused);
    void clearMonitor();
    void saveMonitorClicked();
    void showMonitor(bool shown);
    void releaseLineWhenIdle();

private:
    void enableControls();
    void disableControls();
    void consoleMessage(const QString &text);
    void showPacket(int group, const KVEL21DataPacket &packet);
    void clearGroup(int group);
    void applyExtent();
    void startTool(Tool tool);
    void scheduleNextSend();

    // The fields of the five reply groups, looked up once: replies may come
    // hundreds of times a second.
    struct ReplyGroup
    {
        QLineEdit *bytes[9] = {}; // ao, ntxt, code, index, status, data0..data3
        QLineEdit *integer = nullptr;
        QLineEdit *fixed = nullptr;
        QCheckBox *bits[6] = {}; // cs, subLData, ic, sd, lg, wts
    };

    std::unique_ptr<Ui::kvel21testguiClass> ui;
    ReplyGroup m_groups[5];
    QPointer<QProcess> m_tools[4];
    QTimer m_repeatTimer;
    KVEL21DataPacket m_request;
    KVEL21Link *m_link = nullptr; // the window's
    // Requests sent that have not completed yet (one sent by hand may be
    // queued behind a cyclic one).
    int m_open = 0;
    // Settings of the port queued and not completed yet: the line is
    // released after them too.
    int m_settingsOpen = 0;
    // Sending cyclically: the next request goes an interval after the
    // previous one went, or once it has completed if that is later.
    bool m_cyclic = false;
    QElapsedTimer m_lastSend;

    QTimer m_monitorFlush;
    QStringList m_monitorPending;
    // Unpaused: requests go out monitored and their exchanges are shown.
    bool m_monitorOn = false;
    // Off while the operator has scrolled back: the view then stays put.
    bool m_monitorFollows = true;
    // Closed, with the line still to be released.
    bool m_releasing = false;
};
