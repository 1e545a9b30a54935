/*
 * Formats numbers with QString::number, which ignores the locale, so the point
 * storedWeightDecimals looks for is a '.'.
 */
#include "storednumber.h"

QString storedNumber(double value)
{
    return QString::number(value, 'g', 6);
}

QString storedWeight(double value, int decimals)
{
    return QString::number(value, 'f', decimals);
}

int storedWeightDecimals(const QString &weight)
{
    const qsizetype dot = weight.indexOf(QLatin1Char('.'));
    return dot < 0 ? 0 : int(weight.size() - dot - 1);
}
