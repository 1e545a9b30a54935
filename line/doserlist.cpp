/*
 * Turns the setting's text into an ordered address list or a refusal, checking the entries from
 * left to right and stopping at the first fault.
 */
#include "doserlist.h"

#include <QStringList>

namespace {

// Starts from a fresh setting, so addresses already accepted are dropped: "1,2,2" yields none.
DoserListSetting refused(const QString &text, const QString &why)
{
    DoserListSetting setting;
    setting.refusal = QStringLiteral("BATCHPANEL_DOSERS=%1 не принят: %2; дозаторы не подключены").arg(text, why);
    return setting;
}

} // namespace

DoserListSetting doserListSetting(const QString &text)
{
    const QString list = text.trimmed();
    if (list.isEmpty())
        return {{1}, {}};
    // Empty parts are kept, so "1,,2" or a trailing comma is refused as a non-address.
    const QStringList words = list.split(QLatin1Char(','));
    if (words.size() > DoserListSetting::maxDosers)
        return refused(list, QStringLiteral("дозаторов больше %1").arg(DoserListSetting::maxDosers));
    DoserListSetting setting;
    for (const QString &word : words) {
        bool ok = false;
        const int address = word.trimmed().toInt(&ok);
        if (!ok)
            return refused(list, QStringLiteral("«%1» не адрес").arg(word.trimmed()));
        if (address < 1 || address > 31)
            return refused(list, QStringLiteral("адрес %1 вне 1..31").arg(address));
        if (setting.addresses.contains(address))
            return refused(list, QStringLiteral("адрес %1 повторяется").arg(address));
        setting.addresses << address;
    }
    return setting;
}

DoserListSetting doserListFromEnvironment()
{
    // An unset variable reads as an empty string and so takes the default.
    return doserListSetting(qEnvironmentVariable("BATCHPANEL_DOSERS"));
}
