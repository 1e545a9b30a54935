#pragma once

#include "fixedvalue.h"

#include <QString>

// A weight the operator enters for a doser (a batch, a portion, a tolerance,
// a dose): taken only as a positive number no larger than the limit, with the
// digits beyond the doser's decimals rounded as the doser rounds them
// (FixedValue).
struct WeightEntry
{
    bool accepted = false;
    double value = 0;  // rounded to the decimals when accepted
    FixedValue fixed;  // the same value as the doser holds it
    QString refusal;   // "значение вне допустимого диапазона: от 0.001 до 50.000"
};

// The text rounded straight from its digits (FixedValue::fromText).
WeightEntry checkWeightEntry(const QString &text, int decimals, double limit);
// The same for a number the panel holds (FixedValue::fromDouble); NaN is no number.
WeightEntry checkWeightEntry(double x, int decimals, double limit);
