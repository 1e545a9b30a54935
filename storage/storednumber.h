#pragma once

#include <QString>

// How numbers are written into the batch history data.db, and read back by
// every reader of it (the journal, its export, the plant's broker).

// Batch times and differences: printf's "%g", six significant digits
// ("30", "12.5", "-1e-05"; a value of a million or more takes an exponent).
QString storedNumber(double value);
// Weights: the doser's decimals in plain decimal notation ("1234.567",
// "1000000.000", never an exponent), which every reader of "%g" texts parses.
QString storedWeight(double value, int decimals);
// The decimals a stored weight text shows ("1234.567": 3, "20": 0).
int storedWeightDecimals(const QString &weight);
