#pragma once

#include "fixedvalue.h"

#include <QMetaType>
#include <cstdint>

// KVEL21 packet records and the byte codecs between them and the wire.
// Nothing here allocates or logs: callers turn result codes into messages.

quint8 crc7(const quint8 *bytes, int length);

// Address header bits (low six bits of the address packet's first byte).
enum KVEL21AddressBits : quint8 {
    AddressSubL = 0x20,
    AddressMD = 0x10,
    AddressTime = 0x08,
};

// Data header bits (low six bits of the data packet's first byte).
enum KVEL21DataBits : quint8 {
    DataSubL = 0x20,
    DataSD = 0x10,
    DataLG = 0x08,
    DataCS = 0x04,
    DataIC = 0x02,
    DataWTS = 0x01,
};

constexpr int KVEL21AddressSize = 6;
constexpr int KVEL21ReplySize = 12;
constexpr int KVEL21FrameSize = 18;

struct KVEL21DestAddressPacket
{
    quint8 zerobyte = 0;
    quint8 addr[4] = {0, 0, 0, 0};

    // Returns 6, or -1 when out is null.
    int encodeAddress(quint8 *out) const;
    // Returns 6 or -1; fills the record only on success.
    int decodeAddress(const quint8 *in, int length);
    // How many reply packets a request to this address expects: one service
    // packet with MD, then one from the relay (SubL) or one per route byte.
    quint8 replyCount() const;
    // The device the request is for: addr[0], or for a relayed one the last
    // hop of the route; 0 for a relayed request without a route.
    quint8 destination() const;
};

struct KVEL21DataPacket
{
    KVEL21DestAddressPacket address;
    quint8 zerobyte = 0;
    quint8 ao = 0;
    quint8 ntxt = 0;
    quint8 code = 0;
    quint8 index = 0;
    quint8 status = 0;
    quint8 data0 = 0;
    quint8 data1 = 0;
    quint8 data2 = 0;
    quint8 data3 = 0;
    quint8 replyCount = 0;
    quint8 replyKind = 0; // 0 decoded reply, 2 the link's no-answer packet

    KVEL21DataPacket() = default;
    // Decodes a raw 12-byte reply; the data part stays zero when it fails.
    KVEL21DataPacket(const quint8 *reply, int length);

    // Writes the 18-byte request frame and sets replyCount. Returns 18.
    int encodeFrame(quint8 *out);
    // Returns 18 or -1.
    int decodeFrame(const quint8 *in, int length);
    // Returns 12, or -1 (size), -2 (header), -3 (bit 7 set), -4 (checksum).
    int decodeReply(const quint8 *in, int length);
    // Writes the 12-byte data packet alone (what a slave sends). Returns 12.
    int encodeReply(quint8 *out) const;

    double fixedValue() const;
    // Keeps the low 24 bits of the mantissa, as the format does, and the
    // decimals. Returns false when the mantissa does not fit them.
    bool setFixedValue(const FixedValue &value);
    // The same for x rounded by FixedValue::fromDouble; a value no FixedValue
    // holds (NaN, infinity, huge) packs as 0 and does not fit.
    bool setFixedValue(double x, int decimals);
    // Whether the mantissa fits the format's 24 signed bits.
    static bool fixedValueFits(const FixedValue &value);
    static bool fixedValueFits(double x, int decimals);
    quint32 integerValue() const;
    void setIntegerValue(quint32 v);
};

static_assert(sizeof(KVEL21DestAddressPacket) == 5, "address record is five bytes");
static_assert(sizeof(KVEL21DataPacket) == 17, "data record is seventeen bytes");

Q_DECLARE_METATYPE(KVEL21DestAddressPacket)
Q_DECLARE_METATYPE(KVEL21DataPacket)

// Registers both records for queued connections; registering twice is harmless.
void registerKVEL21MetaTypes();
