#pragma once

#include <QCloseEvent>
#include <QList>
#include <QPalette>
#include <QString>
#include <QWidget>

#include <memory>

#include "serialport.h"

class QCheckBox;
class QDialog;
class QGroupBox;
class QLabel;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QVBoxLayout;
class QDate;
class QTime;
class Device;
class W250;

namespace Ui {
class LineClass;
}

// The only port the window opens; there is no setting for it.
extern const QString comPortName;
// Read time-out given to the port right after it is opened, ms.
extern const int portReadTimeout;

// The main window and, at the same time, the controller of the batching line.
// One class by design; its implementation is split by concern over line*.cpp.
class Line : public QWidget
{
    Q_OBJECT

public:
    explicit Line(QWidget *parent = nullptr);
    ~Line() override;

    // Start-up, run once by main() after the window is shown.
    void InitSystem();

    // The texts GetCurrentDate() and GetCurrentTime() give for any moment.
    static QString dateText(const QDate &date);
    static QString timeText(const QTime &time);

public slots:
    void closeEvent(QCloseEvent *event) override;
    void MySleep(uint mSec, bool erg_bool);
    void MySleep(uint mSec);
    QString GetCurrentDate();
    QString GetCurrentTime();
    void HasW250ConnectionOkMes(QString text, int address0, int address1, int address2, int address3);
    void HasW250SysMes(QString text, int address0, int address1, int address2, int address3);

private:
    void InitInterface();
    void buildWaitWindow();
    void buildMessageBoxes();
    void InitDevices();
    W250 *findDoser(int address0, int address1, int address2, int address3) const;
    // " (hh:mm) name: text" in the message log and the doser's message column.
    void showDoserMessage(const W250 *doser, const QString &text);

    SerialPort serialPort;
    bool answerFlag = false;
    std::unique_ptr<Ui::LineClass> ui;

    // Every device, the devices the kernel reads, and the dosers among them.
    QList<Device *> deviceList;
    QList<Device *> pollList;
    QList<W250 *> doserList;

    // The form's own widgets, collected once before any device page exists;
    // per-doser widgets are found in them by role and bus address.
    QList<QCheckBox *> checkBoxes;
    QList<QGroupBox *> groupBoxes;
    QList<QLabel *> labels;
    QList<QPushButton *> pushButtons;

    // Text colour of lineStateLabel in the work, pause and stop states.
    QPalette workPalette;
    QPalette pausePalette;
    QPalette stopPalette;

    // Busy window shown while a doser re-reads its parameters.
    QProgressBar *waitProgressBar = nullptr;
    QDialog *waitWindow = nullptr;
    QVBoxLayout *waitLayout = nullptr;
    QLabel *waitLabel = nullptr;

    // Modal notices (start-up errors, recipe completeness).
    QMessageBox *messageBox = nullptr;
    QPushButton *okButton = nullptr;
    // Batch questions; the four buttons are put in and taken out per question.
    QMessageBox *taskQuestionBox = nullptr;
    QPushButton *resumeButton = nullptr;
    QPushButton *newTaskButton = nullptr;
    QPushButton *stopWorkButton = nullptr;
    QPushButton *cancelButton = nullptr;
};
