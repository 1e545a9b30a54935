// Line: the doser's entry fields, what the controller shows of it, and the message log.
#include "line.h"
#include "ui_line.h"
#include "linetext.h"
#include "tracelog.h"

#include "doserframe.h"
#include "lineeditembedded.h"
#include "w250.h"
#include "weightentry.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBrowser>

namespace {

// Used twice: as the height of the row and as the minimum height of each button in it, so the
// buttons fill the row.
constexpr int doserChoiceRowHeight = 48;

} // namespace

// Text that is not a number becomes address 0. Callers read a negative result as "no such doser".
int Line::doserIndexById(const QString &description) const
{
    return lineController->doserIndexByBusAddress(description.toInt());
}

// Must be called in index order, starting at 0: i has to equal the doser's position in doserPages,
// because showDoserPage compares the two.
void Line::addDoser(int i, W250 *doser)
{
    addDoserFrame(i, doser->busAddress());
    auto *page = new W250Page(doser, ui->doser_tab);
    page->move(10, 10);
    // The tab may already be on screen: a child made after that stays hidden unless shown.
    // The pages lie on one another: the first doser's shows until another is chosen.
    page->setVisible(i == 0);
    doserPages.append(page);
    addDoserChoice(i, doser->busAddress());
    // Appended after addDoserChoice has run, so by the time the second doser builds the choice
    // row, the first is already in doserList.
    doserList.append(doser);
}

// The row is built when the second doser arrives, and later dosers only add a button to it.
void Line::addDoserChoice(int i, int busAddress)
{
    if (i == 0)
        return; // a line of one keeps its doser tab as it is
    if (!doserChoice) {
        // Above the message column, which gives up the row's height.
        doserChoiceRow = new QWidget(ui->doser_tab);
        doserChoiceRow->setObjectName(QStringLiteral("doserChoiceRow"));
        QRect column = ui->w250TextBrowser->geometry();
        doserChoiceRow->setGeometry(column.x(), column.y(), column.width(), doserChoiceRowHeight);
        auto *layout = new QHBoxLayout(doserChoiceRow);
        layout->setContentsMargins(0, 0, 0, 0);
        // setTop moves the upper edge and leaves the bottom where it is, so the column shrinks
        // instead of sliding down. A column at y 10 with height 400 ends up at y 64 with height
        // 346.
        column.setTop(column.top() + doserChoiceRowHeight + 6);
        ui->w250TextBrowser->setGeometry(column);
        doserChoiceRow->show();
        doserChoice = new QButtonGroup(this);
        connect(doserChoice, &QButtonGroup::idClicked, this, &Line::showDoserPage);
        // Doser 0 returned early from its own call, so its button is made here, ahead of the
        // second doser's.
        addDoserChoiceButton(0, doserList.first()->busAddress());
    }
    addDoserChoiceButton(i, busAddress);
}

void Line::addDoserChoiceButton(int i, int busAddress)
{
    auto *button = new QPushButton(QStringLiteral("№ %1").arg(busAddress), doserChoiceRow);
    button->setObjectName(QStringLiteral("doserChoice_%1").arg(busAddress));
    button->setAccessibleDescription(QString::number(busAddress));
    button->setCheckable(true);
    button->setMinimumHeight(doserChoiceRowHeight);
    // The id given here is what idClicked hands to showDoserPage, so it must be the page index and
    // not the bus address.
    doserChoice->addButton(button, i);
    // The first button starts checked to match the first page, the one addDoser leaves visible.
    // The group is exclusive by default, so checking another button unchecks this one.
    button->setChecked(i == 0);
    doserChoiceRow->layout()->addWidget(button);
}

void Line::showDoserPage(int i)
{
    for (int k = 0; k < doserPages.size(); ++k)
        doserPages.at(k)->setVisible(k == i);
    // With a single doser there is no button group, hence the check. setChecked does not emit
    // idClicked, so this cannot call back into the method.
    if (doserChoice && doserChoice->button(i))
        doserChoice->button(i)->setChecked(true);
}

// Replaces the whole column rather than appending. setText detects the format itself, so text that
// looks like HTML is rendered as HTML.
void Line::showDoserColumn(const QString &text)
{
    if (text.isEmpty())
        ui->w250TextBrowser->clear();
    else
        ui->w250TextBrowser->setText(text);
}

// Only paints the given state. The stop button is labelled with what its next press does: pause
// while working, stop while paused.
void Line::showLineState(linestate state)
{
    const bool stop = state == STOP_STATE;
    switch (state) {
    case WORK_STATE:
        ui->lineStateLabel->setPalette(workPalette);
        ui->lineStateLabel->setText(QStringLiteral("РАБОТА"));
        ui->stopButton->setText(QStringLiteral("пауза"));
        break;
    case STOP_STATE:
        ui->lineStateLabel->setPalette(stopPalette);
        ui->lineStateLabel->setText(QStringLiteral("ОСТАНОВ"));
        ui->stopButton->setText(QStringLiteral("останов"));
        break;
    case PAUSE_STATE:
        ui->lineStateLabel->setPalette(pausePalette);
        ui->lineStateLabel->setText(QStringLiteral("ПАУЗА"));
        ui->stopButton->setText(QStringLiteral("останов"));
        break;
    }
    AllowDosersParametersChange(state != WORK_STATE);
    // Stricter than the entries and service buttons: those also open in a pause, while the recipe
    // can be changed only when the line is stopped.
    ui->receiptButton->setEnabled(stop);
    const QList<QWidget *> serviceButtons = {ui->w250SettingsButton, ui->addComponentButton,
                                             ui->doserParametersButton, ui->notisLabel, ui->journalButton};
    for (QWidget *button : serviceButtons)
        button->setEnabled(state != WORK_STATE);
}

void Line::showDoserWeights(int doserId, const QString &inHopper, const QString &done)
{
    if (DoserFrame *frame = frameOf(doserId))
        frame->showWeights(inHopper, done);
    showDoserProgress(doserId);
}

void Line::showDoserField(int doserId, int role, const QString &text)
{
    if (DoserFrame *frame = frameOf(doserId))
        if (LineEditEmbedded *edit = frame->field(role))
            edit->setText(text);
    // Role 4 is the batch weight, the divisor of the progress, so a new value changes the fraction
    // even when nothing more was dosed.
    if (role == 4)
        showDoserProgress(doserId);
}

void Line::showDoserProgress(int doserId)
{
    DoserFrame *frame = frameOf(doserId);
    const int i = lineController->doserIndexByBusAddress(doserId);
    if (!frame || i < 0)
        return;
    const DoserInfo &d = lineController->doserInfo(i);
    // 25 done of a task of 100 gives 0.25. A task of zero gives 0 instead of a division by zero,
    // and a batch that overshoots passes a value above 1.
    frame->showProgress(d.taskWeight > 0 ? d.haveDoneWeight / d.taskWeight : 0);
}

void Line::showWeightUnit(int doserId, const QString &unit)
{
    if (DoserFrame *frame = frameOf(doserId))
        frame->showUnit(unit);
}

void Line::showDoserWorking(int doserId, bool working)
{
    if (DoserFrame *frame = frameOf(doserId))
        frame->showWorking(working);
}

void Line::showErrorIndicator(int doserId, bool shown)
{
    if (DoserFrame *frame = frameOf(doserId))
        frame->showError(shown);
}

void Line::showComponentName(int doserId, const QString &name)
{
    if (DoserFrame *frame = frameOf(doserId))
        frame->setTitle(name);
}

void Line::showDoserIncluded(int doserId, bool included)
{
    if (DoserFrame *frame = frameOf(doserId))
        frame->showIncluded(included);
}

// Writes to the field alone; the controller is not told. The entry is shown with one decimal:
// "12.34" becomes "12.3", and text that does not parse becomes "0.0".
void Line::EnterDoserWeightParam(QString &text, QString &name, QString &description)
{
    // Without the doser the field shows the entry as it is; the form's frame
    // is doser 1's until the dosers are made.
    DoserFrame *frame = doserFrames.isEmpty() ? ui->doserGroupBox_1 : frameOf(description.toInt());
    if (!frame || frame->busAddress() != description.toInt())
        return;
    if (LineEditEmbedded *edit = frame->field(name.toInt()))
        edit->setText(QString::number(text.toDouble(), 'f', 1));
}

namespace {

const char *fieldName(int role)
{
    switch (role) {
    case 4: return "вес партии";
    case 5: return "вес порции";
    case 6: return "погрешность \"+\"";
    default: return "погрешность \"-\"";
    }
}

} // namespace

// Checks in two stages: the doser parses and judges the text, then the controller judges a
// tolerance by the parsed number. *value is written only on acceptance; a refusal is shown to the
// operator and returns false. The index must be valid, as the device is used without a null check.
bool Line::acceptWeightEntry(int i, int role, const QString &text, double *value)
{
    const W250 *doser = lineController->doserDevice(i);
    // The batch may be many portions; a portion and the tolerances are weighed in the hopper.
    WeightEntry entry = doser->checkWeight(text, role != 4);
    if (entry.accepted && (role == 6 || role == 7))
        entry = lineController->checkTolerance(i, entry.value);
    if (!entry.accepted) {
        showNotice(doser->name() + QStringLiteral(", ") + QString::fromUtf8(fieldName(role)) + QStringLiteral(": ")
                   + entry.refusal);
        return false;
    }
    *value = entry.value;
    return true;
}

// Converts the frame's numbers to the text arguments the entry methods take: role 5 at address 3
// calls EnterDoseWeight(text, "5", "3"). Other roles are ignored.
void Line::enterDoserWeight(int busAddress, int role, const QString &text)
{
    const QString name = QString::number(role);
    const QString description = QString::number(busAddress);
    switch (role) {
    case 4: EnterDoserTask(text, name, description); break;
    case 5: EnterDoseWeight(text, name, description); break;
    case 6: EnterDoseFaultPlus(text, name, description); break;
    case 7: EnterDoseFaultMinus(text, name, description); break;
    }
}

// An unknown doser only gets its entry echoed in the field. For a known one the value goes to the
// controller once accepted, and a refused entry leaves the controller's value as it was.
void Line::EnterDoserTask(QString text, QString name, QString description)
{
    const int i = doserIndexById(description);
    double value = 0;
    if (i < 0)
        EnterDoserWeightParam(text, name, description);
    else if (acceptWeightEntry(i, 4, text, &value))
        lineController->setDoserWeight(i, 4, value);
}

void Line::EnterDoseWeight(QString text, QString name, QString description)
{
    const int i = doserIndexById(description);
    double value = 0;
    if (i < 0)
        EnterDoserWeightParam(text, name, description);
    else if (acceptWeightEntry(i, 5, text, &value))
        lineController->setDoserWeight(i, 5, value);
}

void Line::EnterDoseFaultPlus(QString text, QString, QString description)
{
    EnterDoseFault(33, 0, text, description);
}

void Line::EnterDoseFaultMinus(QString text, QString, QString description)
{
    EnterDoseFault(34, 0, text, description);
}

// Code 33 is the plus tolerance (role 6); any other code is checked as the minus one (role 7).
// Unlike the weights, an entry for an unknown doser is dropped without an echo.
void Line::EnterDoseFault(uint code, uint param, QString text, QString description)
{
    const int i = doserIndexById(description);
    double value = 0;
    // The index test comes first so that a negative index never reaches acceptWeightEntry.
    if (i < 0 || !acceptWeightEntry(i, code == 33 ? 6 : 7, text, &value))
        return;
    lineController->EnterDoseFault(i, int(code), int(param), value);
}

void Line::TotalWorkTimeEntered(QString text)
{
    const WeightEntry entry = LineController::checkWorkTime(text);
    if (!entry.accepted) {
        // A refused time is overwritten with the one the controller still holds, so the field does
        // not keep showing a value that is not in force.
        ui->totalWorkTime->setText(storedNumber(lineController->currentTotalWorkTime()));
        showNotice(QStringLiteral("время набора партии: ") + entry.refusal);
        return;
    }
    lineController->setTotalWorkTime(entry.value);
}

void Line::W250ComponentChanged(int id, QString name)
{
    lineController->W250ComponentChanged(id, name);
}

void Line::SetDoserEnable(int id, bool enable)
{
    lineController->SetDoserEnable(id, enable);
}

// Dosers left out of the batch are skipped, so their frames keep whatever entry permission they
// had.
void Line::AllowDosersParametersChange(bool allow)
{
    for (int i = 0; i < lineController->doserCount(); ++i) {
        const DoserInfo &d = lineController->doserInfo(i);
        if (!d.included)
            continue;
        if (DoserFrame *frame = frameOf(d.doserId))
            frame->allowEntries(allow);
    }
}

void Line::ClearAllSystemInformation()
{
    ui->errorTextBrowser->clear();
    ui->w250TextBrowser->clear();
    lineController->rearmDeviceMessages();
}

// The scroll bar clamps its value to its range, so pressing at the top of the log changes nothing.
void Line::UpDescrButtonAction()
{
    QScrollBar *bar = ui->errorTextBrowser->verticalScrollBar();
    bar->setValue(bar->value() - 10);
}

void Line::DownDescrButtonAction()
{
    QScrollBar *bar = ui->errorTextBrowser->verticalScrollBar();
    bar->setValue(bar->value() + 10);
}
