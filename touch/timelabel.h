#pragma once

#include <QLabel>

class QProcess;
class QTimer;

// The clock in the window's corner; a touch opens the system's date and time settings.
class TimeLabel : public QLabel
{
    Q_OBJECT
public:
    explicit TimeLabel(QWidget *parent = nullptr);

    // The command line of the date and time tool: BATCHPANEL_DATETIME_TOOL, or a default.
    static QString dateTimeToolCommand();
    // The one timer that drives every clock of the process.
    static QTimer *sharedTimer();
    // The running instance of the tool, if any.
    static QProcess *toolProcess();

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    // A form sets its placeholder text after construction; showing puts the time back.
    void showEvent(QShowEvent *event) override;

private slots:
    void setCurrentTime();

private:
    void startDateTimeTool();
};
