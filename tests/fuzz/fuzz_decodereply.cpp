#include "fuzzcheck.h"
#include "kvel21packet.h"

// decodeReply on any bytes: the result its checks give in their order,
// nothing written when it fails, and a decoded reply encodes back to the very
// bytes it came from.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int expected = KVEL21ReplySize;
    if (size != KVEL21ReplySize) {
        expected = -1;
    } else if (data[0] < 0xC0) {
        expected = -2;
    } else {
        for (int i = 1; i <= 10; ++i)
            if (data[i] >= 0x80)
                expected = -3;
        if (expected > 0 && data[11] != crc7(data, 11))
            expected = -4;
    }

    KVEL21DataPacket packet;
    std::memset(&packet, 0xA5, sizeof packet);
    const KVEL21DataPacket before = packet;
    const int result = packet.decodeReply(data, int(size));
    FUZZ_CHECK(result == expected);
    if (result < 0) {
        FUZZ_CHECK(std::memcmp(&packet, &before, sizeof packet) == 0);
        return 0;
    }
    // The address part and replyCount belong to the request, not to the reply.
    FUZZ_CHECK(std::memcmp(&packet.address, &before.address, sizeof packet.address) == 0);
    FUZZ_CHECK(packet.replyCount == before.replyCount);
    FUZZ_CHECK(packet.replyKind == 0);
    FUZZ_CHECK(packet.zerobyte == data[0]);

    quint8 wire[KVEL21ReplySize];
    FUZZ_CHECK(packet.encodeReply(wire) == KVEL21ReplySize);
    FUZZ_CHECK(std::memcmp(wire, data, KVEL21ReplySize) == 0);
    return 0;
}
