/*
 * Packs address and data records into wire bytes and unpacks them again, with a 7-bit checksum
 * over each part. An outgoing record goes through encodeFrame, or encodeReply for the data part
 * alone; incoming bytes go through decodeFrame or decodeReply, which check before they write to
 * the record. On the wire only the header bytes have bit 7 set, which is what lets the link's
 * readByte spot a new packet in the middle of another. The value accessors at the end read and
 * write the same four data bytes as either a scaled 24-bit number or a plain 32-bit one.
 */
#include "kvel21packet.h"

#include <cmath>

namespace {

// The checksum register takes the bytes least significant bit first, one
// bit per step: x^7 + x^3 + 1 over a 7-bit register.
constexpr quint8 crc7Steps(quint8 reg, quint8 byte, int bits)
{
    for (int bit = 0; bit < bits; ++bit) {
        // Read before the shift, because the 0x7F mask then drops this bit and the feedback below
        // depends on it.
        const bool top = reg & 0x40;
        reg = quint8(((reg << 1) | ((byte >> bit) & 1)) & 0x7F);
        if (top)
            reg ^= 0x09;
    }
    return reg;
}

// The eight steps of a byte are linear in the register and the byte, so a
// byte costs two lookups instead of eight shifts: every frame and reply is
// checked (and a request framed) on the reply path.
struct Crc7Tables
{
    quint8 byRegister[128] = {};
    quint8 byByte[256] = {};
    constexpr Crc7Tables()
    {
        for (int r = 0; r < 128; ++r)
            byRegister[r] = crc7Steps(quint8(r), 0, 8);
        for (int b = 0; b < 256; ++b)
            byByte[b] = crc7Steps(0, quint8(b), 8);
    }
};

constexpr Crc7Tables crc7Tables;

} // namespace

quint8 crc7(const quint8 *bytes, int length)
{
    quint8 reg = 0;
    // Both tables hold 7-bit values, so reg stays below 128 and can index byRegister. The result
    // has bit 7 clear and cannot look like a header on the wire.
    for (int i = 0; i < length; ++i)
        reg = crc7Tables.byRegister[reg] ^ crc7Tables.byByte[bytes[i]];
    return reg;
}

int KVEL21DestAddressPacket::encodeAddress(quint8 *out) const
{
    if (!out)
        return -1;
    out[0] = quint8((zerobyte & 0x3F) | 0x80);
    // Only five bits of a route byte travel: 31 goes out whole, 33 would go out as 1.
    for (int i = 0; i < 4; ++i)
        out[1 + i] = addr[i] & 0x1F;
    out[5] = crc7(out, 5);
    return KVEL21AddressSize;
}

quint8 KVEL21DestAddressPacket::replyCount() const
{
    // With AddressMD and route {3, 7, 0, 0} this gives 1 + 2 = 3; with AddressSubL set as well, 1
    // + 1 = 2.
    int count = (zerobyte & AddressMD) ? 1 : 0;
    if (zerobyte & AddressSubL) {
        count += 1;
    } else {
        for (quint8 a : addr)
            count += a != 0;
    }
    return quint8(count);
}

quint8 KVEL21DestAddressPacket::destination() const
{
    if (!(zerobyte & AddressSubL))
        return addr[0];
    for (int i = 3; i >= 0; --i)
        if (addr[i] != 0)
            return addr[i];
    return 0;
}

int KVEL21DestAddressPacket::decodeAddress(const quint8 *in, int length)
{
    if (!in || length != KVEL21AddressSize || in[0] < 0x80 || in[0] > 0xBF)
        return -1;
    for (int i = 1; i <= 4; ++i)
        if (in[i] > 31)
            return -1;
    if (in[5] != crc7(in, 5))
        return -1;
    zerobyte = in[0];
    for (int i = 0; i < 4; ++i)
        addr[i] = in[1 + i];
    return KVEL21AddressSize;
}

KVEL21DataPacket::KVEL21DataPacket(const quint8 *reply, int length)
{
    // The result code is dropped here; a caller can still tell failure by zerobyte, which stays 0,
    // while a decoded reply has at least 0xC0 there.
    decodeReply(reply, length); // checks everything before it writes a byte
}

namespace {

// The data part from zerobyte to mainbits and crc, as a slave or master writes it.
void encodeData(const KVEL21DataPacket &p, quint8 *out)
{
    // The order fixes which mainbits bit belongs to which field, so decodeData must use the same
    // one. A status of 0x85 is sent as 0x05 with bit 2 of mainbits set, and full(2) joins them to
    // 0x85 again.
    const quint8 full[7] = {p.code, p.index, p.status, p.data0, p.data1, p.data2, p.data3};
    out[0] = p.zerobyte | 0xC0;
    out[1] = p.ao & 0x7F;
    out[2] = p.ntxt & 0x7F;
    quint8 mainbits = 0;
    for (int i = 0; i < 7; ++i) {
        out[3 + i] = full[i] & 0x7F;
        if (full[i] & 0x80)
            mainbits |= quint8(1 << i);
    }
    out[10] = mainbits;
    out[11] = crc7(out, 11);
}

void decodeData(KVEL21DataPacket &p, const quint8 *in)
{
    const quint8 mainbits = in[10];
    auto full = [&](int i) { return quint8(in[3 + i] | (((mainbits >> i) & 1) << 7)); };
    p.zerobyte = in[0];
    p.ao = in[1];
    p.ntxt = in[2];
    p.code = full(0);
    p.index = full(1);
    p.status = full(2);
    p.data0 = full(3);
    p.data1 = full(4);
    p.data2 = full(5);
    p.data3 = full(6);
    p.replyKind = 0;
}

} // namespace

int KVEL21DataPacket::encodeFrame(quint8 *out)
{
    address.encodeAddress(out);
    encodeData(*this, out + KVEL21AddressSize);
    replyCount = address.replyCount();
    return KVEL21FrameSize;
}

int KVEL21DataPacket::encodeReply(quint8 *out) const
{
    encodeData(*this, out);
    return KVEL21ReplySize;
}

int KVEL21DataPacket::decodeFrame(const quint8 *in, int length)
{
    if (!in || length != KVEL21FrameSize || in[0] < 0x80 || in[0] > 0xBF || in[6] < 0xC0)
        return -1;
    // Byte 6 is the data header and must have bit 7 set; bytes 5 and 17 are checksums, compared
    // whole below.
    for (int i = 1; i < KVEL21FrameSize - 1; ++i)
        if (i != 5 && i != 6 && in[i] >= 0x80)
            return -1;
    if (in[5] != crc7(in, 5) || in[17] != crc7(in + 6, 11))
        return -1;
    address.decodeAddress(in, KVEL21AddressSize);
    decodeData(*this, in + KVEL21AddressSize);
    return KVEL21FrameSize;
}

int KVEL21DataPacket::decodeReply(const quint8 *in, int length)
{
    if (!in || length != KVEL21ReplySize)
        return -1;
    if (in[0] < 0xC0)
        return -2;
    for (int i = 1; i <= 10; ++i)
        if (in[i] >= 0x80)
            return -3;
    // A checksum byte with bit 7 set ends up here as -4, not -3, since crc7 never returns such a
    // value.
    if (in[11] != crc7(in, 11))
        return -4;
    decodeData(*this, in);
    return KVEL21ReplySize;
}

double KVEL21DataPacket::fixedValue() const
{
    const quint32 mantissa = quint32(data0) | (quint32(data1) << 8) | (quint32(data2) << 16);
    // Two's complement over 24 bits: data0..data2 of FE FF FF give 0xFFFFFE, inverted 1, plus 1 is
    // 2, so -2; with data3 = 1 the result is -0.2.
    const double value = (data2 & 0x80) ? -double(((~mantissa) & 0xFFFFFF) + 1) : double(mantissa);
    return value / std::pow(10.0, data3);
}

namespace {

constexpr qint64 mantissaMin = -8388608; // -2^23
constexpr qint64 mantissaMax = 8388607;

} // namespace

bool KVEL21DataPacket::fixedValueFits(const FixedValue &value)
{
    return value.mantissa >= mantissaMin && value.mantissa <= mantissaMax;
}

bool KVEL21DataPacket::fixedValueFits(double x, int decimals)
{
    FixedValue value;
    return FixedValue::fromDouble(x, decimals, &value) == FixedResult::Ok && fixedValueFits(value);
}

bool KVEL21DataPacket::setFixedValue(const FixedValue &value)
{
    // The bytes are written even when the result is false: a mantissa of 8388608 is stored as 00
    // 00 80 and reads back as -8388608.
    data0 = quint8(value.mantissa & 0xFF);
    data1 = quint8((value.mantissa >> 8) & 0xFF);
    data2 = quint8((value.mantissa >> 16) & 0xFF);
    data3 = quint8(value.decimals);
    return fixedValueFits(value);
}

bool KVEL21DataPacket::setFixedValue(double x, int decimals)
{
    FixedValue value{0, decimals};
    // Such a value has no low bits to keep.
    const bool held = FixedValue::fromDouble(x, decimals, &value) == FixedResult::Ok;
    // The 0 packed for an unholdable x would fit by itself, so held is needed to report the
    // failure.
    return setFixedValue(value) && held;
}

quint32 KVEL21DataPacket::integerValue() const
{
    // Least significant byte first: 0x12345678 has 0x78 in data0 and 0x12 in data3.
    return quint32(data0) | (quint32(data1) << 8) | (quint32(data2) << 16) | (quint32(data3) << 24);
}

void KVEL21DataPacket::setIntegerValue(quint32 v)
{
    data0 = quint8(v);
    data1 = quint8(v >> 8);
    data2 = quint8(v >> 16);
    data3 = quint8(v >> 24);
}

void registerKVEL21MetaTypes()
{
    qRegisterMetaType<KVEL21DestAddressPacket>("KVEL21DestAddressPacket");
    qRegisterMetaType<KVEL21DataPacket>("KVEL21DataPacket");
}
