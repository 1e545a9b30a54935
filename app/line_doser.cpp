// Line: the doser's entry fields, its device events and the message log.
#include "line.h"
#include "ui_line.h"
#include "linetext.h"
#include "tracelog.h"

#include "batchpublisher.h"
#include "batchstore.h"
#include "eventwait.h"
#include "lineeditembedded.h"
#include "w250.h"
#include "weightentry.h"

#include <QCheckBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QScrollBar>
#include <QSignalMapper>
#include <QTextBrowser>

#include <algorithm>
#include <charconv>
#include <iterator>


namespace {



bool hasRole(const QWidget *widget, int role, const QString &description)
{
    return widget->accessibleName() == QString::number(role) && widget->accessibleDescription() == description;
}

// The digits of joinedAddress(), on the stack.
struct AddressDigits
{
    AddressDigits(int a0, int a1, int a2, int a3)
    {
        char *end = digits;
        for (int a : {a0, a1, a2, a3})
            end = std::to_chars(end, std::end(digits), a).ptr;
        size = int(end - digits);
    }
    bool operator==(const AddressDigits &o) const
    {
        return std::equal(digits, digits + size, o.digits, o.digits + o.size);
    }
    char digits[4 * 11];
    int size = 0;
};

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

int Line::doserIndexByAddress(int address0, int address1, int address2, int address3) const
{
    // Matched as joinedAddress() joins them, without making a string on every reply.
    const AddressDigits address(address0, address1, address2, address3);
    for (int i = 0; i < doserList.size(); ++i) {
        const W250 *d = doserList.at(i);
        if (AddressDigits(d->address(0), d->address(1), d->address(2), d->address(3)) == address)
            return i;
    }
    return -1;
}

int Line::doserIndexByBusAddress(int id) const
{
    for (int i = 0; i < doserList.size(); ++i)
        if (doserList.at(i)->busAddress() == id)
            return i;
    return -1;
}

int Line::doserIndexOf(const KVEL21Device *device) const
{
    for (int i = 0; i < doserList.size(); ++i)
        if (doserList.at(i) == device)
            return i;
    return -1;
}

int Line::doserIndexById(const QString &description) const
{
    return doserIndexByBusAddress(description.toInt());
}

QList<LineEditEmbedded *> Line::fieldsWithRole(int role, const QString &description) const
{
    QList<LineEditEmbedded *> fields;
    for (LineEditEmbedded *edit : lineEdits)
        if (hasRole(edit, role, description))
            fields.append(edit);
    return fields;
}

QLabel *Line::labelWithRole(int role, const QString &description) const
{
    for (QLabel *label : labels)
        if (hasRole(label, role, description))
            return label;
    return nullptr;
}

QString Line::showDoserMessage(int i, const QString &text)
{
    const QString line = appendMessage(doserList.at(i)->name() + QStringLiteral(": ") + text);
    ui->w250TextBrowser->setText(line);
    return line;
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

// A weight field shows the value the panel uses: the doser's decimals, with
// the trailing zeros dropped down to one ("25.0", "1.23").
QString weightFieldText(double value, int decimals)
{
    QString text = QString::number(value, 'f', qMax(1, decimals));
    while (text.endsWith(QLatin1Char('0')) && text.indexOf(QLatin1Char('.')) < text.size() - 2)
        text.chop(1);
    return text;
}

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

WeightEntry Line::checkWorkTime(const QString &text)
{
    // Minutes to the hundredth; a week at most, so a phase's share stays in 32 bits of ms.
    return checkWeightEntry(text, 2, 9999);
}

bool Line::acceptWeightEntry(int i, int role, const QString &text, double *value)
{
    const W250 *doser = doserList.at(i);
    // The batch may be many portions; a portion and the tolerances are weighed in the hopper.
    const WeightEntry entry = doser->checkWeight(text, role != 4);
    if (!entry.accepted) {
        showNotice(doser->name() + QStringLiteral(", ") + QString::fromUtf8(fieldName(role)) + QStringLiteral(": ")
                   + entry.refusal);
        return false;
    }
    *value = entry.value;
    return true;
}

void Line::setDoserWeight(int i, int role, double value)
{
    DoserInfo &d = dosers[i];
    const int decimals = doserList.at(i)->weightDecimals();
    const QList<LineEditEmbedded *> fields = fieldsWithRole(role, QString::number(doserList.at(i)->busAddress()));
    if (!fields.isEmpty())
        fields.first()->setText(weightFieldText(value, decimals));
    const bool batch = role == 4;
    (batch ? d.taskWeight : d.doseWeight) = value;
    if (!currentTaskId.isEmpty()) {
        if (batch)
            stored(batchStore->setBatchWeight(d.tableName, currentTaskId, value, decimals),
                   "\n EnterDoserTask db error 1 = ");
        else
            stored(batchStore->setPortionWeight(d.tableName, currentTaskId, value, decimals),
                   "\n EnterDoseWeight db error 1 = ");
    }
    if (batch)
        logLine(QStringLiteral("\nизменен вес партии\n"));
    else
        logLine(QStringLiteral("\n") + doserList.at(i)->name() + QStringLiteral(" изменен вес порции\n"));
}

void Line::EnterDoserTask(QString text, QString name, QString description)
{
    const int i = doserIndexById(description);
    double value = 0;
    if (i < 0)
        EnterDoserWeightParam(text, name, description);
    else if (acceptWeightEntry(i, 4, text, &value))
        setDoserWeight(i, 4, value);
}

void Line::EnterDoseWeight(QString text, QString name, QString description)
{
    const int i = doserIndexById(description);
    double value = 0;
    if (i < 0)
        EnterDoserWeightParam(text, name, description);
    else if (acceptWeightEntry(i, 5, text, &value))
        setDoserWeight(i, 5, value);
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
    W250 *doser = doserList.at(i);
    const int decimals = doser->weightDecimals();
    QueueUserCommand(doser->name(), int(code), int(param), value, decimals);
}

void Line::TotalWorkTimeEntered(QString text)
{
    const WeightEntry entry = checkWorkTime(text);
    if (!entry.accepted) {
        ui->totalWorkTime->setText(storedNumber(totalWorkTime));
        showNotice(QStringLiteral("время набора партии: ") + entry.refusal);
        return;
    }
    setTotalWorkTime(entry.value);
}

void Line::setTotalWorkTime(double minutes)
{
    totalWorkTime = minutes;
    ui->totalWorkTime->setText(storedNumber(totalWorkTime));
    if (!currentTaskId.isEmpty())
        stored(batchStore->setBatchTime(currentTaskId, totalWorkTime), "\n TotalWorkTimeEntered db error 1 = ");
    logLine(QStringLiteral("\nизменено время набора партии\n"));
}

void Line::W250ComponentChanged(int id, QString name)
{
    const int i = doserIndexByBusAddress(id);
    if (i < 0)
        return;
    W250 *doser = doserList.at(i);
    doser->componentName = name;
    dosers[i].productName = name;
    if (!currentTaskId.isEmpty())
        stored(batchStore->setProductName(dosers[i].tableName, currentTaskId, name),
               "\n W250ComponentChanged db error 1 = ");
    for (QGroupBox *box : std::as_const(groupBoxes)) {
        if (hasRole(box, 1, QString::number(id))) {
            box->setTitle(name);
            break;
        }
    }
    logLine(QStringLiteral("\n") + doser->name() + QStringLiteral(" изменено название компонента\n"));
}

void Line::SetDoserEnable(int id, bool enable)
{
    const QString description = QString::number(id);
    for (QCheckBox *box : std::as_const(checkBoxes)) {
        if (hasRole(box, 12, description)) {
            box->setChecked(enable);
            break;
        }
    }
    for (LineEditEmbedded *edit : std::as_const(lineEdits))
        if (hasRole(edit, 4, description) || hasRole(edit, 5, description))
            edit->setEnabled(enable);
    const int i = doserIndexByBusAddress(id);
    if (i >= 0)
        dosers[i].included = enable;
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
    for (int i = 0; i < doserList.size(); ++i) {
        if (!dosers[i].included)
            continue;
        const QString id = QString::number(dosers[i].doserId);
        for (int role = 4; role <= 7; ++role)
            for (LineEditEmbedded *edit : fieldsWithRole(role, id))
                edit->setEnabled(allow);
    }
}

void Line::HasW250Answer(int code, int param, QString data, int address0, int address1, int address2, int address3)
{
    const int i = doserIndexByAddress(address0, address1, address2, address3);
    if (i >= 0) {
        DoserInfo &d = dosers[i];
        const QString id = QString::number(d.doserId);
        // The zeros of a missing answer are silence, not a weight or a tolerance.
        const bool real = doserList.at(i)->lastReplyAnswered();
        if (real && code == 0 && param == 0) {
            d.weightInHopper = qMax(0.0, data.toDouble());
        } else if (real && code == 0 && param == 1) {
            d.lastDoseWeight = qMax(0.0, data.toDouble());
        } else if (real && code == 33) {
            const QList<LineEditEmbedded *> fields = fieldsWithRole(6, id);
            if (!fields.isEmpty())
                fields.first()->setText(data);
        } else if (real && code == 34) {
            d.doseFaultMinus = data.toDouble();
            const QList<LineEditEmbedded *> fields = fieldsWithRole(7, id);
            if (!fields.isEmpty())
                fields.first()->setText(data);
        } else if (real && code == 65 && param == 0) {
            static const char *const units[] = {"г", "кг", "т"};
            const int unit = data.toInt();
            d.weightUnit = (unit >= 0 && unit <= 2) ? QString::fromUtf8(units[unit]) : QStringLiteral("--");
            for (QLabel *label : std::as_const(labels))
                if (hasRole(label, 2, id))
                    label->setText(d.weightUnit);
        }
    }
    // The kernel's request is answered by its own answer, or the link's
    // no-answer for it; any answer only while nothing in particular is awaited.
    if (!awaited.then || (awaited.key != anyAnswer && (i != awaited.doser || code * 256 + param != awaited.key)))
        return;
    answerAwaited({i >= 0 && doserList.at(i)->lastReplyAnswered(), data});
}

void Line::W250IsWorking(bool working, int address0, int address1, int address2, int address3)
{
    const int i = doserIndexByAddress(address0, address1, address2, address3);
    if (i < 0)
        return;
    dosers[i].isWorking = working;
    for (QLabel *label : std::as_const(labels)) {
        if (hasRole(label, 10, QString::number(dosers[i].doserId))) {
            label->setVisible(working);
            break;
        }
    }
}

// The doser keeps its own finished bit; nothing in the line depends on it.
void Line::W250LastTaskFinished(bool, int, int, int, int) {}

void Line::showErrorIndicator(int i, bool shown)
{
    if (QLabel *label = doserWidgets[i].errorIndicator)
        label->setVisible(shown);
}

void Line::HasW250ErrorMes(qint32 code, QString text, int address0, int address1, int address2, int address3)
{
    const int i = doserIndexByAddress(address0, address1, address2, address3);
    if (i < 0)
        return;
    // A portion outside its tolerance does not stop the line: it is logged
    // here and reset by the next work pass, which pauses only if it stands.
    if (code == 6) {
        dosers[i].toleranceErrorText = text;
        showDoserMessage(i, text);
        logLine(QStringLiteral("\n") + doserList.at(i)->name() + QStringLiteral(": ") + text + QStringLiteral("\n"));
        return;
    }
    dosers[i].hasError = true;
    dosers[i].lastErrorText = text;
    showErrorIndicator(i, true);
    showDoserMessage(i, text);
    if (publisher)
        publisher->doserError(dosers[i].doserId, code, text);
}

void Line::HasW250ErrorResetMes(QString, int address0, int address1, int address2, int address3)
{
    const int i = doserIndexByAddress(address0, address1, address2, address3);
    if (i < 0)
        return;
    // Every good answer resets the error; the column loses only the error's
    // own text, not what else it tells (unread parameters, a count).
    if (dosers[i].hasError)
        ui->w250TextBrowser->clear();
    dosers[i].hasError = false;
    dosers[i].toleranceErrorText.clear();
    showErrorIndicator(i, false);
}

void Line::HasW250ConnectionOkMes(QString text, int address0, int address1, int address2, int address3)
{
    const int i = doserIndexByAddress(address0, address1, address2, address3);
    // One walk at a time: a reply inside it that says the connection came up
    // again is met by the walk already running.
    if (i < 0 || parametersWalk || !doserList.at(i)->isNeedToBeChecked())
        return;
    W250 *doser = doserList.at(i);
    waitLabel->setText(QStringLiteral("опрос параметров: %1").arg(doser->name()));
    waitProgressBar->hide();
    waitWindow->show();
    parametersWalk = true;
    doser->updateAllInformation(false);
    parametersWalk = false;
    resumeAfterWalk();
    waitWindow->hide();
    waitProgressBar->show();
    showDoserMessage(i, text);
    // Parameters the doser did not give stay in view until they are read.
    if (!dosers[i].unreadNotice.isEmpty())
        ui->w250TextBrowser->setText(dosers[i].unreadNotice);
}

// Parameters the doser did not give while its connection came up, and their later recovery.
void Line::HasW250SysMes(QString text, int address0, int address1, int address2, int address3)
{
    const int i = doserIndexByAddress(address0, address1, address2, address3);
    if (i < 0)
        return;
    const QString line = showDoserMessage(i, text);
    dosers[i].unreadNotice = doserList.at(i)->unreadParameters().isEmpty() ? QString() : line;
}

void Line::ClearAllSystemInformation()
{
    ui->errorTextBrowser->clear();
    ui->w250TextBrowser->clear();
    for (Device *device : std::as_const(pollList)) {
        if (auto *d = dynamic_cast<KVEL21Device *>(device)) {
            d->rearmErrorMessages();
            d->rearmStateMessages();
        }
    }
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
