/*
 * Shows the time as hh:mm and starts an external date and time tool when the left button is
 * released. The labels share one timer, whose timeout refreshes their text. The current tool
 * process is held in runningTool, and the handlers for its end or failed start compare themselves
 * with that pointer to learn whether they have been replaced.
 */
#include "timelabel.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPointer>
#include <QProcess>
#include <QTimer>

namespace {

// Becomes null by itself when the process object is deleted, so it can't dangle.
QPointer<QProcess> runningTool;

// Time a closed tool gets to quit before it is killed.
constexpr int ToolQuitTimeout = 3000;

} // namespace

QTimer *TimeLabel::sharedTimer()
{
    static QTimer *timer = nullptr;
    if (!timer)
        timer = new QTimer(QCoreApplication::instance());
    return timer;
}

QProcess *TimeLabel::toolProcess()
{
    return runningTool.data();
}

QString TimeLabel::dateTimeToolCommand()
{
    // A value of only spaces counts as unset after trimming.
    const QString configured = qEnvironmentVariable("BATCHPANEL_DATETIME_TOOL").trimmed();
    if (!configured.isEmpty())
        return configured;
    return QStringLiteral("gnome-control-center datetime");
}

TimeLabel::TimeLabel(QWidget *parent) : QLabel(parent)
{
    QTimer *timer = sharedTimer();
    connect(timer, &QTimer::timeout, this, &TimeLabel::setCurrentTime);
    // Starting a running timer restarts it, so each new label begins the 500 ms interval anew for
    // all clocks.
    timer->start(500);
    setCurrentTime();
}

void TimeLabel::setCurrentTime()
{
    setText(QDateTime::currentDateTime().toString(QStringLiteral("hh:mm")));
}

void TimeLabel::showEvent(QShowEvent *event)
{
    setCurrentTime();
    QLabel::showEvent(event);
}

void TimeLabel::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    startDateTimeTool();
}

void TimeLabel::startDateTimeTool()
{
    // A second touch while the tool is open closes that instance and opens a fresh one.
    // The old one is let go without waiting, so the panel never stalls on it.
    if (QProcess *old = runningTool.data()) {
        // Cleared before terminate(), so the old process's finish handler no longer takes itself
        // for the current one and leaves deletion to the connection below.
        runningTool = nullptr;
        if (old->state() == QProcess::NotRunning) {
            old->deleteLater();
        } else {
            QObject::connect(old, &QProcess::finished, old, &QObject::deleteLater);
            old->terminate();
            // With old as context, the call is dropped if the process has already been deleted.
            QTimer::singleShot(ToolQuitTimeout, old, [old] {
                if (old->state() != QProcess::NotRunning)
                    old->kill();
            });
        }
    }

    // The default splits into program "gnome-control-center" and one argument, "datetime".
    QStringList args = QProcess::splitCommand(dateTimeToolCommand());
    if (args.isEmpty())
        return;
    const QString program = args.takeFirst();

    auto *process = new QProcess(QCoreApplication::instance());
    runningTool = process;
    QObject::connect(process, &QProcess::errorOccurred, process, [process, program](QProcess::ProcessError error) {
        // After a failed start finished() is not emitted, so cleanup happens here; a crash emits
        // it and is handled there.
        if (error != QProcess::FailedToStart)
            return;
        if (runningTool == process)
            runningTool = nullptr;
        process->deleteLater();
        auto *box = new QMessageBox(QMessageBox::Warning, QStringLiteral("сообщение"),
                                    QStringLiteral("Не удалось запустить программу настройки даты и времени:\n%1")
                                        .arg(program));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setModal(true);
        box->show();
    });
    QObject::connect(process, &QProcess::finished, process, [process] {
        if (runningTool == process) {
            runningTool = nullptr;
            process->deleteLater();
        }
    });
    // Nobody reads the tool's output; a full pipe must not stall it.
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    process->start(program, args);
}
