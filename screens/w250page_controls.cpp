// Page switching, page headers and the hand operations of the doser screen.
#include "w250page.h"

#include "ui_w250.h"
#include "w250.h"

#include <QApplication>

namespace {

// Set while one doser moves the others, so they do not pass it on again.
bool switchingAllDosers = false;

constexpr int bunkerRepeatPeriod = 300; // ms between unloading commands while held

} // namespace

// Turns this page, then has the other W250Page objects turn through the same slot. They get the
// slot and not the index, so that in showMain each one uses its own startPage.
void W250Page::showPageTogether(int page, void (W250Page::*slot)())
{
    ui->tabWidget->setCurrentIndex(page);
    if (switchingAllDosers)
        return;
    // The slots called below come back into this function. With the flag set they only turn their
    // own tab; without it two pages would call each other endlessly.
    switchingAllDosers = true;
    const QWidgetList widgets = QApplication::allWidgets();
    for (QWidget *widget : widgets) {
        W250Page *other = qobject_cast<W250Page *>(widget);
        // allWidgets() returns hidden widgets too, so pages that are not on screen also follow.
        if (other && other != this)
            (other->*slot)();
    }
    switchingAllDosers = false;
}

void W250Page::showMain()
{
    showPageTogether(startPage, &W250Page::showMain);
}

void W250Page::showW250WorkConf()
{
    showPageTogether(1, &W250Page::showW250WorkConf);
}

void W250Page::showW250WorkParam()
{
    showPageTogether(2, &W250Page::showW250WorkParam);
}

void W250Page::showW250Calibration()
{
    showPageTogether(3, &W250Page::showW250Calibration);
}

void W250Page::showW250Service()
{
    showPageTogether(4, &W250Page::showW250Service);
}

// Tabs 5 to 9 turn on this page alone: the layout rules show or hide their buttons by this doser's
// own settings.
void W250Page::showW250BlindConfiguration()
{
    ui->tabWidget->setCurrentIndex(5);
}

void W250Page::showW250ThroughWeightConfiguration()
{
    ui->tabWidget->setCurrentIndex(6);
}

void W250Page::showW250AttivatoreConfiguration()
{
    ui->tabWidget->setCurrentIndex(7);
}

void W250Page::showW250RoughDownloadConfiguration()
{
    ui->tabWidget->setCurrentIndex(8);
}

void W250Page::showW250TechOperationConfiguration()
{
    ui->tabWidget->setCurrentIndex(9);
}

// Builds the headers from the name and not from their present text, so it can run again after a
// language change has put the form's texts back.
void W250Page::changeW250Name(const QString &name)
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

void W250Page::w250DownloadDose()
{
    doser->sendHandCommand(36, 0);
}

void W250Page::w250UploadDose()
{
    doser->sendHandCommand(38, 0);
}

void W250Page::w250DoCycle()
{
    doser->sendHandCommand(40, 0);
}

void W250Page::w250StopButton()
{
    doser->sendHandCommand(43, 0);
}

void W250Page::w250ErrorReset()
{
    doser->sendHandCommand(17, 0);
}

// While held, the timer calls uploadBunker every 300 ms, first after 300 ms: a hold of 1000 ms
// gives three calls before the release.
void W250Page::uploadBunkerPressed()
{
    // Nothing goes out at the press: a tap is only the final "stop unloading".
    if (!doser->isNeedToBeChecked() && !bunkerTimer.isActive())
        bunkerTimer.start(bunkerRepeatPeriod);
}

void W250Page::uploadBunker()
{
    if (!doser->isNeedToBeChecked())
        doser->sendHandCommand(99, 1);
    else
        bunkerTimer.stop();
}

void W250Page::uploadBunkerReleased()
{
    // Stopped before the closing command, so that no later tick can order unloading again after
    // it.
    if (bunkerTimer.isActive())
        bunkerTimer.stop();
    stopUploadBunker();
}

void W250Page::stopUploadBunker()
{
    if (!doser->isNeedToBeChecked())
        doser->sendHandCommand(99, 0);
    else
        bunkerTimer.stop();
}
