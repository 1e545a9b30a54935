#pragma once

#include <QString>
#include <QStringView>

enum class FixedResult {
    Ok,
    NotANumber, // no decimal number: other text, NaN, a count of decimals below 0
    TooLarge,   // more than the mantissa holds, infinity among them
};

// A weight as the doser holds it: a mantissa of units of the last decimal.
// Text and numbers become one by a single rule, the doser's: the decimal value
// rounded half away from zero at the decimals ("0.0215" with 3 decimals is 22,
// "0.0055" is 6, "-0.0215" is -22). Nothing here allocates but toText().
struct FixedValue
{
    qint64 mantissa = 0;
    int decimals = 0;

    // The text as the panel's entries read it: white space at either end, an
    // optional sign, digits with an optional '.', an optional exponent
    // ("1e3"); rounded from its digits, never through a double. Fills value
    // only on Ok.
    static FixedResult fromText(QStringView text, int decimals, FixedValue *value);
    // A number the panel computed, by the text it prints as with the fewest
    // digits that read back as it: 0.0215 is "0.0215", so it rounds as typed.
    static FixedResult fromDouble(double x, int decimals, FixedValue *value);

    // The double nearest to the value; fromDouble() gives the value back.
    double toDouble() const;
    // A number the panel computed as the doser would hold it at these
    // decimals (fromDouble, then toDouble); unchanged when no value holds it,
    // which the packing then refuses.
    static double rounded(double x, int decimals);
    // Plain notation with every decimal: "0.022", "-5.000", "12".
    QString toText() const;

    bool operator==(const FixedValue &other) const
    {
        return mantissa == other.mantissa && decimals == other.decimals;
    }
    bool operator!=(const FixedValue &other) const { return !(*this == other); }
};
