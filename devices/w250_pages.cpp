// Page switching, page headers and the hand operations of the doser screen.
#include "w250.h"

#include "kvel21command.h"
#include "ui_w250.h"

#include <QApplication>

namespace {

// Set while one doser moves the others, so they do not pass it on again.
bool switchingAllDosers = false;

constexpr int bunkerRepeatPeriod = 300; // ms between unloading commands while held

} // namespace

// Moves this doser to the page, then calls the same slot on every other W250 in the application.
// Passing the slot and not the page number lets showMain read startPage in each doser's own call.
void W250::showPageTogether(int page, void (W250::*slot)())
{
    ui->tabWidget->setCurrentIndex(page);
    // Ends the chain: with dosers A, B and C, A calls B and C, and each of them sets its tab and
    // returns here. Without this test they would call one another without end.
    if (switchingAllDosers)
        return;
    switchingAllDosers = true;
    const QWidgetList widgets = QApplication::allWidgets();
    for (QWidget *widget : widgets) {
        W250 *doser = qobject_cast<W250 *>(widget);
        if (doser && doser != this)
            (doser->*slot)();
    }
    // Every way out after the flag is raised has to pass here, or the dosers would stop moving
    // together.
    switchingAllDosers = false;
}

void W250::showMain()
{
    showPageTogether(startPage, &W250::showMain);
}

void W250::showW250WorkConf()
{
    showPageTogether(1, &W250::showW250WorkConf);
}

void W250::showW250WorkParam()
{
    showPageTogether(2, &W250::showW250WorkParam);
}

void W250::showW250Calibration()
{
    showPageTogether(3, &W250::showW250Calibration);
}

void W250::showW250Service()
{
    showPageTogether(4, &W250::showW250Service);
}

// This page and the ones numbered 6 to 9 change on this doser alone; the other dosers stay where
// they are.
void W250::showW250BlindConfiguration()
{
    ui->tabWidget->setCurrentIndex(5);
}

void W250::showW250ThroughWeightConfiguration()
{
    ui->tabWidget->setCurrentIndex(6);
}

void W250::showW250AttivatoreConfiguration()
{
    ui->tabWidget->setCurrentIndex(7);
}

void W250::showW250RoughDownloadConfiguration()
{
    ui->tabWidget->setCurrentIndex(8);
}

void W250::showW250TechOperationConfiguration()
{
    ui->tabWidget->setCurrentIndex(9);
}

// The titles are translated at the moment of the call, so after a change of language they need
// another call.
void W250::changeW250Name(const QString &name)
{
    const QString separator = QStringLiteral(" - ");
    ui->doserNameInDoserSet_11->setText(name + separator + tr("параметры дозирования"));
    ui->doserNameInDoserSet_4->setText(name + separator + tr("конфигурация"));
    ui->doserNameInDoserSet_3->setText(name + separator + tr("параметры работы"));
    ui->doserNameInDoserSet_2->setText(name + separator + tr("калибровка"));
    ui->doserNameInDoserSet_10->setText(name + separator + tr("сервис"));
    ui->doserNameInDoserSet_5->setText(name + separator + tr("параметры шторки"));
    ui->doserNameInDoserSet_6->setText(name + separator + tr("проходные весы"));
    ui->doserNameInDoserSet_7->setText(name + separator + tr("параметры побудителя"));
    ui->doserNameInDoserSet_8->setText(name + separator + tr("грубый набор"));
    ui->doserNameInDoserSet_9->setText(name + separator + tr("технологическая операция"));
}

void W250::sendHandCommand(quint8 code, double value)
{
    // Only the key counts: the doser's own descriptor decides the packing.
    const KVEL21Command probe = KVEL21Command::lookup(code, 0);
    setDeviceData(&probe, value, 0, 0);
}

// The 0 is not checked as a weight: valueRefusal does that for 32/0 and 37/0 only.
void W250::w250DownloadDose()
{
    sendHandCommand(36, 0);
}

void W250::w250UploadDose()
{
    sendHandCommand(38, 0);
}

void W250::w250DoCycle()
{
    sendHandCommand(40, 0);
}

void W250::w250StopButton()
{
    sendHandCommand(43, 0);
}

void W250::w250ErrorReset()
{
    sendHandCommand(17, 0);
}

void W250::uploadBunkerPressed()
{
    // Nothing goes out at the press: a tap is only the final "stop unloading".
    if (!needToBeChecked && !bunkerTimer.isActive())
        bunkerTimer.start(bunkerRepeatPeriod);
}

// One repeat while the button is held: 99 with 1 unloads, 99 with 0 stops. A doser that comes to
// need a check ends the repeats instead of being sent more.
void W250::uploadBunker()
{
    if (!needToBeChecked)
        sendHandCommand(99, 1);
    else
        bunkerTimer.stop();
}

// The timer stops first, so no further 1 can follow the final 0. A hold of 1000 ms gives repeats
// at about 300, 600 and 900 ms, then the stop.
void W250::uploadBunkerReleased()
{
    if (bunkerTimer.isActive())
        bunkerTimer.stop();
    stopUploadBunker();
}

void W250::stopUploadBunker()
{
    if (!needToBeChecked)
        sendHandCommand(99, 0);
    else
        bunkerTimer.stop();
}
