#pragma once

#include <QList>
#include <QString>

// The line's dosers as the setting BATCHPANEL_DOSERS lists their bus
// addresses, in the order the window shows them ("1,2,3"; unset: one doser
// at address 1). A list the line cannot run is refused whole: refusal says
// why and addresses is empty.
struct DoserListSetting
{
    static constexpr int maxDosers = 4;

    QList<int> addresses;
    QString refusal;
};

DoserListSetting doserListSetting(const QString &text);
DoserListSetting doserListFromEnvironment();
