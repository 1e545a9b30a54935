#include "fixedvalue.h"
#include "fuzzcheck.h"
#include "kvel21packet.h"

#include <cmath>
#include <cstdlib>

// The number packings both ways: any four data bytes read as fixed point and
// packed again with their own decimals give the same bytes; any double packed
// with 0..255 decimals reads back within half a unit of its last digit when it
// fits, and is refused when it does not; integers round-trip exactly; a
// FixedValue reads back from its text and its double.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    const uint8_t mode = in.byte();

    // Bytes as a slave sends them.
    KVEL21DataPacket read;
    read.data0 = in.byte();
    read.data1 = in.byte();
    read.data2 = in.byte();
    read.data3 = in.byte();
    const double value = read.fixedValue();
    FUZZ_CHECK(std::isfinite(value));
    const qint32 mantissa = qint32(quint32(read.data0) << 8 | quint32(read.data1) << 16
                                   | quint32(read.data2) << 24) >> 8;
    FUZZ_CHECK((value < 0) == (mantissa < 0));
    KVEL21DataPacket packedAgain;
    FUZZ_CHECK(packedAgain.setFixedValue(value, read.data3));
    FUZZ_CHECK(KVEL21DataPacket::fixedValueFits(value, read.data3));
    FUZZ_CHECK(packedAgain.data0 == read.data0 && packedAgain.data1 == read.data1
               && packedAgain.data2 == read.data2 && packedAgain.data3 == read.data3);

    const quint32 word = read.integerValue();
    KVEL21DataPacket integer;
    integer.setIntegerValue(word);
    FUZZ_CHECK(std::memcmp(&integer.data0, &read.data0, 4) == 0);
    FUZZ_CHECK(integer.integerValue() == word);

    // A number the operator typed, packed for a write.
    double x;
    if (mode & 1)
        x = in.f64(); // any bit pattern: NaN, infinities, denormals, huge values
    else
        x = double(qint32(in.u32())) / std::pow(10.0, in.byte() % 8);
    const int decimals = (mode & 2) ? in.byte() : in.byte() % 4;
    KVEL21DataPacket write;
    std::memset(&write, 0xEE, sizeof write);
    const bool fits = write.setFixedValue(x, decimals);
    FUZZ_CHECK(fits == KVEL21DataPacket::fixedValueFits(x, decimals));
    FUZZ_CHECK(write.data3 == quint8(decimals));
    const double unit = std::pow(10.0, -decimals);
    if (fits) {
        FUZZ_CHECK(std::isfinite(x));
        const double back = write.fixedValue();
        FUZZ_CHECK(std::fabs(back - x) <= unit * (0.5 + 1e-6));
    } else {
        FUZZ_CHECK(!std::isfinite(x) || std::fabs(x) / unit > 8388607.0);
    }

    // A value as its text and as its double, and back: the text always, the
    // double while the value's digits fit its fifteen.
    const FixedValue fixed{qint64(in.u64()) % 1000000000000000000, in.byte() % 24};
    FixedValue back{0, -1};
    FUZZ_CHECK(FixedValue::fromText(fixed.toText(), fixed.decimals, &back) == FixedResult::Ok && back == fixed);
    if (std::llabs(fixed.mantissa) < 1000000000000000) {
        FUZZ_CHECK(FixedValue::fromDouble(fixed.toDouble(), fixed.decimals, &back) == FixedResult::Ok);
        FUZZ_CHECK(back == fixed);
    }
    return 0;
}
