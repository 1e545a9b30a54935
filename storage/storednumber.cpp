/*
 * Formats through QString::number, which always writes a decimal point, whatever the locale.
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
