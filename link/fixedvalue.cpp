#include "fixedvalue.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace {

constexpr qint64 mantissaMax = std::numeric_limits<qint64>::max();
// Past this an exponent moves every digit out of any mantissa's reach alike;
// bounding it keeps the digit positions below in 64 bits.
constexpr qint64 exponentBound = 1000000;

template <typename Char>
bool isDigit(Char c)
{
    return c >= Char('0') && c <= Char('9');
}

// The decimal text in [p, end) times 10^decimals, rounded half away from
// zero. Only the first digit past the kept ones decides, so any length of
// text rounds exactly.
template <typename Char>
FixedResult parseDecimal(const Char *p, const Char *end, int decimals, qint64 *mantissa)
{
    if (decimals < 0)
        return FixedResult::NotANumber;
    bool negative = false;
    if (p != end && (*p == Char('+') || *p == Char('-'))) {
        negative = *p == Char('-');
        ++p;
    }
    const Char *integerDigits = p;
    while (p != end && isDigit(*p))
        ++p;
    const qint64 integerCount = p - integerDigits;
    const Char *fractionDigits = p;
    qint64 fractionCount = 0;
    if (p != end && *p == Char('.')) {
        fractionDigits = ++p;
        while (p != end && isDigit(*p))
            ++p;
        fractionCount = p - fractionDigits;
    }
    if (integerCount == 0 && fractionCount == 0)
        return FixedResult::NotANumber;
    qint64 exponent = 0;
    if (p != end && (*p == Char('e') || *p == Char('E'))) {
        ++p;
        bool negativeExponent = false;
        if (p != end && (*p == Char('+') || *p == Char('-'))) {
            negativeExponent = *p == Char('-');
            ++p;
        }
        if (p == end || !isDigit(*p))
            return FixedResult::NotANumber;
        for (; p != end && isDigit(*p); ++p)
            exponent = qMin(exponent * 10 + int(*p - Char('0')), exponentBound);
        if (negativeExponent)
            exponent = -exponent;
    }
    if (p != end)
        return FixedResult::NotANumber;

    const qint64 count = integerCount + fractionCount;
    const auto digit = [&](qint64 i) {
        return int(i < integerCount ? integerDigits[i] - Char('0') : fractionDigits[i - integerCount] - Char('0'));
    };
    // Digits before `kept` make the mantissa; the one at `kept` rounds it.
    const qint64 kept = integerCount + exponent + decimals;
    qint64 m = 0;
    for (qint64 i = 0; i < qMin(kept, count); ++i) {
        const int d = digit(i);
        if (m > (mantissaMax - d) / 10)
            return FixedResult::TooLarge;
        m = m * 10 + d;
    }
    if (m != 0) {
        for (qint64 i = count; i < kept; ++i) {
            if (m > mantissaMax / 10)
                return FixedResult::TooLarge;
            m *= 10;
        }
    }
    if (kept >= 0 && kept < count && digit(kept) >= 5) {
        if (m == mantissaMax)
            return FixedResult::TooLarge;
        ++m;
    }
    *mantissa = negative ? -m : m;
    return FixedResult::Ok;
}

} // namespace

FixedResult FixedValue::fromText(QStringView text, int decimals, FixedValue *value)
{
    const QStringView trimmed = text.trimmed();
    qint64 mantissa = 0;
    const FixedResult result = parseDecimal(trimmed.utf16(), trimmed.utf16() + trimmed.size(), decimals, &mantissa);
    if (result == FixedResult::Ok && value)
        *value = FixedValue{mantissa, decimals};
    return result;
}

FixedResult FixedValue::fromDouble(double x, int decimals, FixedValue *value)
{
    if (std::isnan(x))
        return FixedResult::NotANumber;
    if (std::isinf(x))
        return FixedResult::TooLarge;
    // The shortest text that reads back as x: at most 24 characters.
    char text[32];
    const std::to_chars_result printed = std::to_chars(text, text + sizeof text, x);
    if (printed.ec != std::errc())
        return FixedResult::NotANumber;
    qint64 mantissa = 0;
    const FixedResult result = parseDecimal<char>(text, printed.ptr, decimals, &mantissa);
    if (result == FixedResult::Ok && value)
        *value = FixedValue{mantissa, decimals};
    return result;
}

double FixedValue::toDouble() const
{
    // Both operands exact, so the quotient is the nearest double.
    static constexpr double exactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                             1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                             1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    constexpr qint64 exactIntegers = qint64(1) << 53;
    if (decimals >= 0 && decimals <= 22 && mantissa >= -exactIntegers && mantissa <= exactIntegers)
        return double(mantissa) / exactPowers[decimals];
    // Otherwise read as "<mantissa>e<-decimals>", which rounds once.
    char text[48];
    char *end = std::to_chars(text, text + 24, mantissa).ptr;
    *end++ = 'e';
    end = std::to_chars(end, text + sizeof text, -qint64(decimals)).ptr;
    double x = 0;
    if (std::from_chars(text, end, x).ec == std::errc())
        return x;
    // Out of the double's range: too small for any but a zero (decimals above 300 and more).
    if (decimals > 0)
        return mantissa < 0 ? -0.0 : 0.0;
    return mantissa < 0 ? -HUGE_VAL : HUGE_VAL;
}

QString FixedValue::toText() const
{
    const quint64 magnitude = mantissa < 0 ? 0 - quint64(mantissa) : quint64(mantissa);
    QString digits = QString::number(magnitude);
    if (decimals < 0 && magnitude != 0)
        digits += QString(-decimals, QLatin1Char('0'));
    if (decimals > 0) {
        if (digits.size() <= decimals)
            digits.prepend(QString(decimals + 1 - digits.size(), QLatin1Char('0')));
        digits.insert(digits.size() - decimals, QLatin1Char('.'));
    }
    return mantissa < 0 ? QLatin1Char('-') + digits : digits;
}

double FixedValue::rounded(double x, int decimals)
{
    FixedValue value;
    return fromDouble(x, decimals, &value) == FixedResult::Ok ? value.toDouble() : x;
}
