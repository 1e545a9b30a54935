#include "fuzzcheck.h"
#include "kvel21packet.h"

#include <cmath>

// fixedValueFits against the same rule worked out in long double: the value
// scaled by 10^decimals and rounded half away from zero lies in the 24-bit
// mantissa's range. Values within rounding noise of a .5 tie at either end of
// the range may go either way and are not judged.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    const uint8_t mode = in.byte();
    double x;
    switch (mode % 4) {
    case 0:
        x = in.f64();
        break;
    case 1: // around the ends of the range
        x = (8388607.0 + double(qint8(in.byte())) / 16.0) * ((in.byte() & 1) ? -1.0 : 1.0);
        x /= std::pow(10.0, in.byte() % 4);
        break;
    case 2:
        x = double(qint64(in.u64())) / std::pow(10.0, in.byte() % 24);
        break;
    default:
        x = double(qint32(in.u32())) / 16.0;
        break;
    }
    const int decimals = in.byte();
    const bool fits = KVEL21DataPacket::fixedValueFits(x, decimals);

    long double scaled = x;
    for (int i = 0; i < decimals; ++i)
        scaled *= 10.0L;
    if (!std::isfinite(x)) {
        FUZZ_CHECK(!fits);
    } else if (std::isfinite(scaled)) {
        const long double fraction = std::fabs(scaled - std::trunc(scaled));
        const bool nearTie = std::fabs(fraction - 0.5L) < 1e-12L * std::fmax(1.0L, std::fabs(scaled));
        const long double rounded = std::round(scaled);
        const bool inRange = rounded >= -8388608.0L && rounded <= 8388607.0L;
        if (!nearTie || std::fabs(rounded) < 8388000.0L)
            FUZZ_CHECK(fits == inRange);
    }

    KVEL21DataPacket packet;
    FUZZ_CHECK(packet.setFixedValue(x, decimals) == fits);
    if (fits) {
        const double back = packet.fixedValue();
        FUZZ_CHECK(std::isfinite(back));
        FUZZ_CHECK(std::fabs(back) * std::pow(10.0, decimals) <= 8388608.5);
    }
    return 0;
}
