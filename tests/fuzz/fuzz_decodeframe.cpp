#include "fuzzcheck.h"
#include "kvel21packet.h"

// decodeFrame and decodeAddress on any bytes: they accept exactly the
// well-formed frames, leave the record alone otherwise, and what they accept
// encodes back to the same bytes (an address byte above 31 cannot: it is
// refused by decodeAddress and leaves the address part as it was).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    bool wellFormed = size == KVEL21FrameSize && data[0] >= 0x80 && data[0] <= 0xBF && data[6] >= 0xC0;
    bool routeFits = wellFormed;
    if (wellFormed) {
        for (int i = 1; i < KVEL21FrameSize - 1; ++i)
            if (i != 5 && i != 6 && data[i] >= 0x80)
                wellFormed = false;
        wellFormed = wellFormed && data[5] == crc7(data, 5) && data[17] == crc7(data + 6, 11);
        for (int i = 1; i <= 4; ++i)
            routeFits = routeFits && data[i] <= 31;
    }

    KVEL21DataPacket packet;
    std::memset(&packet, 0x5A, sizeof packet);
    const KVEL21DataPacket before = packet;
    const int result = packet.decodeFrame(data, int(size));
    FUZZ_CHECK(result == (wellFormed ? KVEL21FrameSize : -1));
    if (!wellFormed) {
        FUZZ_CHECK(std::memcmp(&packet, &before, sizeof packet) == 0);
    } else {
        FUZZ_CHECK(packet.replyKind == 0);
        FUZZ_CHECK(packet.zerobyte == data[6]);
        if (routeFits) {
            FUZZ_CHECK(packet.address.zerobyte == data[0]);
            quint8 wire[KVEL21FrameSize];
            FUZZ_CHECK(packet.encodeFrame(wire) == KVEL21FrameSize);
            FUZZ_CHECK(std::memcmp(wire, data, KVEL21FrameSize) == 0);
            FUZZ_CHECK(packet.replyCount == packet.address.replyCount());
            FUZZ_CHECK(packet.replyCount <= 5);
        } else {
            FUZZ_CHECK(std::memcmp(&packet.address, &before.address, sizeof packet.address) == 0);
        }
    }

    // The address packet alone, from the first six bytes.
    if (size >= KVEL21AddressSize) {
        bool addressOk = data[0] >= 0x80 && data[0] <= 0xBF && data[5] == crc7(data, 5);
        for (int i = 1; i <= 4; ++i)
            addressOk = addressOk && data[i] <= 31;
        quint8 six[KVEL21AddressSize];
        std::memcpy(six, data, sizeof six);
        KVEL21DestAddressPacket address;
        std::memset(&address, 0x77, sizeof address);
        const KVEL21DestAddressPacket untouched = address;
        FUZZ_CHECK(address.decodeAddress(six, KVEL21AddressSize) == (addressOk ? KVEL21AddressSize : -1));
        if (addressOk) {
            quint8 wire[KVEL21AddressSize];
            FUZZ_CHECK(address.encodeAddress(wire) == KVEL21AddressSize);
            FUZZ_CHECK(std::memcmp(wire, six, sizeof wire) == 0);
        } else {
            FUZZ_CHECK(std::memcmp(&address, &untouched, sizeof address) == 0);
        }
    }
    KVEL21DestAddressPacket address;
    FUZZ_CHECK(address.decodeAddress(data, int(size)) == -1 || size == KVEL21AddressSize);
    FUZZ_CHECK(address.encodeAddress(nullptr) == -1);
    return 0;
}
