#pragma once

#include <QString>

// A weight the operator enters for a doser (a batch, a portion, a tolerance,
// a dose): taken only as a positive, finite number no larger than the limit,
// with the digits beyond the doser's decimals rounded as the doser rounds them.
struct WeightEntry
{
    bool accepted = false;
    double value = 0; // rounded to the decimals when accepted
    QString refusal;  // "значение вне допустимого диапазона: от 0.001 до 50.000"
};

WeightEntry checkWeightEntry(const QString &text, int decimals, double limit);
// The same for a number already read; NaN stands for text that is no number.
WeightEntry checkWeightEntry(double x, int decimals, double limit);
// The number an entry's text stands for, NaN when it is no number.
double weightEntryNumber(const QString &text);

// A number rounded half away from zero to that many fraction digits.
double roundedToDecimals(double value, int decimals);
