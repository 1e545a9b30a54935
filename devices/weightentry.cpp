/*
 * Turns typed text into a weight rounded to the doser's decimals, or into a refusal naming the
 * range; text that is no number becomes NaN and fails the same finite test as infinity.
 */
#include "weightentry.h"

#include <cmath>

double roundedToDecimals(double value, int decimals)
{
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

double weightEntryNumber(const QString &text)
{
    bool ok = false;
    const double x = text.trimmed().toDouble(&ok);
    return ok ? x : std::nan("");
}

WeightEntry checkWeightEntry(const QString &text, int decimals, double limit)
{
    return checkWeightEntry(weightEntryNumber(text), decimals, limit);
}

WeightEntry checkWeightEntry(double x, int decimals, double limit)
{
    WeightEntry entry;
    const double step = std::pow(10.0, -decimals);
    if (std::isfinite(x) && x <= limit) {
        const double rounded = roundedToDecimals(x, decimals);
        // Tested after rounding: at 3 decimals 0.0004 becomes 0 and is refused, while 0.0006
        // becomes 0.001 and passes.
        if (rounded >= step && rounded <= limit) {
            entry.accepted = true;
            entry.value = rounded;
            return entry;
        }
    }
    entry.refusal = QStringLiteral("значение вне допустимого диапазона: от %1 до %2")
                        .arg(QString::number(step, 'f', decimals), QString::number(limit, 'f', decimals));
    return entry;
}
