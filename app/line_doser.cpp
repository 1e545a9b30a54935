// Line: the doser's entry fields, what the controller shows of it, and the message log.
#include "line.h"
#include "ui_line.h"
#include "linetext.h"
#include "tracelog.h"

#include "eventwait.h"
#include "lineeditembedded.h"
#include "w250.h"
#include "weightentry.h"

#include <QCheckBox>
#include <QDialog>
#include <QButtonGroup>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalMapper>
#include <QTextBrowser>


namespace {

constexpr int doserChoiceRowHeight = 48;



bool hasRole(const QWidget *widget, int role, const QString &description)
{
    return widget->accessibleName() == QString::number(role) && widget->accessibleDescription() == description;
}

} // namespace

void Line::WireDoserFields()
{
    includeMapper = new QSignalMapper(this);
    for (QCheckBox *box : std::as_const(checkBoxes)) {
        if (box->accessibleName() != QLatin1String("12"))
            continue;
        connect(box, &QCheckBox::released, includeMapper, qOverload<>(&QSignalMapper::map));
        includeMapper->setMapping(box, box->accessibleDescription().toInt());
    }
    connect(includeMapper, &QSignalMapper::mappedInt, this, &Line::IncludeDoserInWork);

    for (LineEditEmbedded *edit : std::as_const(lineEdits)) {
        const int role = edit->accessibleName().toInt();
        if (role == 4)
            connect(edit, &LineEditEmbedded::textEntered, this, &Line::EnterDoserTask);
        else if (role == 5)
            connect(edit, &LineEditEmbedded::textEntered, this, &Line::EnterDoseWeight);
        else if (role == 6)
            connect(edit, &LineEditEmbedded::textEntered, this, &Line::EnterDoseFaultPlus);
        else if (role == 7)
            connect(edit, &LineEditEmbedded::textEntered, this, &Line::EnterDoseFaultMinus);
    }
}

int Line::doserIndexById(const QString &description) const
{
    return lineController->doserIndexByBusAddress(description.toInt());
}

QList<LineEditEmbedded *> Line::fieldsWithRole(int role, const QString &description) const
{
    QList<LineEditEmbedded *> fields;
    for (LineEditEmbedded *edit : lineEdits)
        if (hasRole(edit, role, description))
            fields.append(edit);
    return fields;
}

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
    doserList.append(doser);
    const QString id = QString::number(doser->busAddress());
    doserWidgets.insert(doser->busAddress(), {fieldsWithRole(3, id), fieldsWithRole(8, id), labelWithRole(9, id),
                                              doserFrames.at(i)->findChild<QProgressBar *>()});
}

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
        column.setTop(column.top() + doserChoiceRowHeight + 6);
        ui->w250TextBrowser->setGeometry(column);
        doserChoiceRow->show();
        doserChoice = new QButtonGroup(this);
        connect(doserChoice, &QButtonGroup::idClicked, this, &Line::showDoserPage);
        addDoserChoiceButton(0, doserList.first()->busAddress());
    }
    addDoserChoiceButton(i, busAddress);
}

void Line::addDoserChoiceButton(int i, int busAddress)
{
    auto *button = new QPushButton(QStringLiteral("№ %1").arg(busAddress));
    button->setObjectName(QStringLiteral("doserChoice_%1").arg(busAddress));
    button->setAccessibleDescription(QString::number(busAddress));
    button->setCheckable(true);
    button->setMinimumHeight(doserChoiceRowHeight);
    doserChoice->addButton(button, i);
    button->setChecked(i == 0);
    doserChoiceRow->layout()->addWidget(button);
}

void Line::showDoserPage(int i)
{
    for (int k = 0; k < doserPages.size(); ++k)
        doserPages.at(k)->setVisible(k == i);
    if (doserChoice && doserChoice->button(i))
        doserChoice->button(i)->setChecked(true);
}

QLabel *Line::labelWithRole(int role, const QString &description) const
{
    for (QLabel *label : labels)
        if (hasRole(label, role, description))
            return label;
    return nullptr;
}

void Line::showDoserColumn(const QString &text)
{
    if (text.isEmpty())
        ui->w250TextBrowser->clear();
    else
        ui->w250TextBrowser->setText(text);
}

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
    AllowIncludeingDosersInWork(stop);
    AllowDosersParametersChange(state != WORK_STATE);
    ui->receiptButton->setEnabled(stop);
    const QList<QWidget *> serviceButtons = {ui->w250SettingsButton, ui->addComponentButton,
                                             ui->doserParametersButton, ui->notisLabel, ui->journalButton};
    for (QWidget *button : serviceButtons)
        button->setEnabled(state != WORK_STATE);
}

void Line::showDoserWeights(int doserId, const QString &inHopper, const QString &done)
{
    const auto show = [](const QList<LineEditEmbedded *> &fields, const QString &text) {
        for (LineEditEmbedded *edit : fields)
            if (edit->text() != text)
                edit->setText(text);
    };
    const DoserWidgets widgets = doserWidgets.value(doserId);
    show(widgets.hopperWeight, inHopper);
    show(widgets.doneWeight, done);
    showDoserProgress(doserId);
}

void Line::showDoserField(int doserId, int role, const QString &text)
{
    const QList<LineEditEmbedded *> fields = fieldsWithRole(role, QString::number(doserId));
    if (!fields.isEmpty())
        fields.first()->setText(text);
    if (role == 4)
        showDoserProgress(doserId);
}

void Line::showDoserProgress(int doserId)
{
    QProgressBar *bar = doserWidgets.value(doserId).progress;
    const int i = lineController->doserIndexByBusAddress(doserId);
    if (!bar || i < 0)
        return;
    const DoserInfo &d = lineController->doserInfo(i);
    const double part = d.taskWeight > 0 ? d.haveDoneWeight / d.taskWeight : 0;
    const int value = qBound(0, qRound(part * bar->maximum()), bar->maximum());
    if (bar->value() != value)
        bar->setValue(value);
}

void Line::showWeightUnit(int doserId, const QString &unit)
{
    for (QLabel *label : std::as_const(labels))
        if (hasRole(label, 2, QString::number(doserId)))
            label->setText(unit);
}

void Line::showDoserWorking(int doserId, bool working)
{
    for (QLabel *label : std::as_const(labels)) {
        if (hasRole(label, 10, QString::number(doserId))) {
            label->setVisible(working);
            break;
        }
    }
}

void Line::showErrorIndicator(int doserId, bool shown)
{
    if (QLabel *label = doserWidgets.value(doserId).errorIndicator)
        label->setVisible(shown);
}

void Line::showComponentName(int doserId, const QString &name)
{
    for (QGroupBox *box : std::as_const(groupBoxes)) {
        if (hasRole(box, 1, QString::number(doserId))) {
            box->setTitle(name);
            break;
        }
    }
}

void Line::showDoserIncluded(int doserId, bool included)
{
    const QString description = QString::number(doserId);
    for (QGroupBox *frame : std::as_const(doserFrames))
        if (frame->isCheckable() && frame->accessibleDescription() == description)
            frame->setChecked(included);
    for (QCheckBox *box : std::as_const(checkBoxes)) {
        if (hasRole(box, 12, description)) {
            box->setChecked(included);
            break;
        }
    }
    for (LineEditEmbedded *edit : std::as_const(lineEdits))
        if (hasRole(edit, 4, description) || hasRole(edit, 5, description))
            edit->setEnabled(included);
}

void Line::EnterDoserWeightParam(QString &text, QString &name, QString &description)
{
    for (LineEditEmbedded *edit : std::as_const(lineEdits)) {
        if (edit->accessibleDescription() == description && edit->accessibleName() == name) {
            edit->setText(QString::number(text.toDouble(), 'f', 1));
            return;
        }
    }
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

void Line::EnterDoseFault(uint code, uint param, QString text, QString description)
{
    const int i = doserIndexById(description);
    double value = 0;
    if (i < 0 || !acceptWeightEntry(i, code == 33 ? 6 : 7, text, &value))
        return;
    lineController->EnterDoseFault(i, int(code), int(param), value);
}

void Line::TotalWorkTimeEntered(QString text)
{
    const WeightEntry entry = LineController::checkWorkTime(text);
    if (!entry.accepted) {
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

void Line::IncludeDoserInWork(int id)
{
    bool enable = false;
    for (QCheckBox *box : std::as_const(checkBoxes)) {
        if (hasRole(box, 12, QString::number(id))) {
            enable = box->isChecked();
            break;
        }
    }
    SetDoserEnable(id, enable);
}

void Line::AllowIncludeingDosersInWork(bool allow)
{
    for (QCheckBox *box : std::as_const(checkBoxes))
        if (box->accessibleName() == QLatin1String("12"))
            box->setEnabled(allow);
}

void Line::AllowDosersParametersChange(bool allow)
{
    for (int i = 0; i < lineController->doserCount(); ++i) {
        const DoserInfo &d = lineController->doserInfo(i);
        if (!d.included)
            continue;
        const QString id = QString::number(d.doserId);
        for (int role = 4; role <= 7; ++role)
            for (LineEditEmbedded *edit : fieldsWithRole(role, id))
                edit->setEnabled(allow);
    }
}

void Line::ClearAllSystemInformation()
{
    ui->errorTextBrowser->clear();
    ui->w250TextBrowser->clear();
    lineController->rearmDeviceMessages();
}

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
