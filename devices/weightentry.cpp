/*
 * Both overloads round their input into a FixedValue and pass it, with the read result, to
 * checkedEntry, which alone accepts or refuses it.
 */
#include "weightentry.h"

namespace {

// An input whose rounded mantissa is 0 is refused even if it was positive before rounding.
WeightEntry checkedEntry(FixedResult read, const FixedValue &rounded, int decimals, double limit)
{
    WeightEntry entry;
    // The value the doser would hold is what is weighed against the limit.
    if (read == FixedResult::Ok && rounded.mantissa >= 1 && rounded.toDouble() <= limit) {
        entry.accepted = true;
        entry.value = rounded.toDouble();
        entry.fixed = rounded;
        return entry;
    }
    FixedValue high;
    // A limit that cannot be converted shows as zero in the message.
    if (FixedValue::fromDouble(limit, decimals, &high) != FixedResult::Ok)
        high = FixedValue{0, decimals};
    // The lower bound is mantissa 1, so 0.001 with three decimals.
    entry.refusal = QStringLiteral("значение вне допустимого диапазона: от %1 до %2")
                        .arg(FixedValue{1, decimals}.toText(), high.toText());
    return entry;
}

} // namespace

WeightEntry checkWeightEntry(const QString &text, int decimals, double limit)
{
    FixedValue rounded;
    const FixedResult read = FixedValue::fromText(text, decimals, &rounded);
    return checkedEntry(read, rounded, decimals, limit);
}

WeightEntry checkWeightEntry(double x, int decimals, double limit)
{
    FixedValue rounded;
    const FixedResult read = FixedValue::fromDouble(x, decimals, &rounded);
    return checkedEntry(read, rounded, decimals, limit);
}
