// LineController: the operator's entries, once checked, in the record and the store.
#include "linecontroller.h"
#include "linetext.h"
#include "tracelog.h"

#include "batchstore.h"
#include "w250.h"

namespace {

// A weight field shows the value the panel uses: the doser's decimals, with
// the trailing zeros dropped down to one ("25.0", "1.23").
QString weightFieldText(double value, int decimals)
{
    // At least one decimal keeps a point in the text. Without it, indexOf would give -1 and the
    // loop below would cut "100" down to "1".
    QString text = QString::number(value, 'f', qMax(1, decimals));
    // Stops while one digit still follows the point: "25.00" loses one zero and stays "25.0", as
    // the point's index 2 is no longer below size 4 - 2.
    while (text.endsWith(QLatin1Char('0')) && text.indexOf(QLatin1Char('.')) < text.size() - 2)
        text.chop(1);
    return text;
}

} // namespace

void LineController::setDoserWeight(int i, int role, double value)
{
    DoserInfo &d = record(i);
    // A running batch keeps the decimals it started with.
    const int decimals = batchTakesEntries() ? d.decimals : doserAt(i)->weightDecimals();
    emit doserFieldChanged(doserAt(i)->busAddress(), role, weightFieldText(value, decimals));
    const bool batch = role == 4;
    (batch ? d.taskWeight : d.doseWeight) = value;
    if (batchTakesEntries()) {
        if (batch)
            storeWrite([table = d.tableName, id = currentTaskId, value, decimals](BatchStore &s) {
                return s.setBatchWeight(table, id, value, decimals);
            }, "\n EnterDoserTask db error 1 = ");
        else
            storeWrite([table = d.tableName, id = currentTaskId, value, decimals](BatchStore &s) {
                return s.setPortionWeight(table, id, value, decimals);
            }, "\n EnterDoseWeight db error 1 = ");
    }
    if (batch)
        logLine(QStringLiteral("\nизменен вес партии\n"));
    else
        logLine(QStringLiteral("\n") + doserAt(i)->name() + QStringLiteral(" изменен вес порции\n"));
}

void LineController::setTotalWorkTime(double minutes)
{
    totalWorkTime = minutes;
    emit totalWorkTimeChanged(storedNumber(totalWorkTime));
    if (batchTakesEntries())
        storeWrite([id = currentTaskId, minutes = totalWorkTime](BatchStore &s) { return s.setBatchTime(id, minutes); },
                   "\n TotalWorkTimeEntered db error 1 = ");
    logLine(QStringLiteral("\nизменено время набора партии\n"));
}

void LineController::EnterDoseFault(int i, int code, int param, double value)
{
    W250 *doser = doserAt(i);
    QueueUserCommand(doser->name(), code, param, value, doser->weightDecimals());
}

void LineController::W250ComponentChanged(int id, QString name)
{
    const int i = doserIndexByBusAddress(id);
    if (i < 0)
        return;
    W250 *doser = doserAt(i);
    doser->componentName = name;
    record(i).productName = name;
    if (batchTakesEntries())
        storeWrite([table = record(i).tableName, id = currentTaskId, name](BatchStore &s) {
            return s.setProductName(table, id, name);
        }, "\n W250ComponentChanged db error 1 = ");
    emit componentNameChanged(id, name);
    logLine(QStringLiteral("\n") + doser->name() + QStringLiteral(" изменено название компонента\n"));
}

void LineController::SetDoserEnable(int id, bool enable)
{
    emit doserIncludedChanged(id, enable);
    const int i = doserIndexByBusAddress(id);
    if (i >= 0)
        record(i).included = enable;
}
