#include "fuzzcheck.h"
#include "kvel21packet.h"

// The record built from raw reply bytes: what decodeReply gives a fresh
// record, all zeros when the bytes are no reply, and a copy is the same 17 bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const KVEL21DataPacket built(data, int(size));
    KVEL21DataPacket decoded;
    const int result = decoded.decodeReply(data, int(size));
    FUZZ_CHECK(std::memcmp(&built, &decoded, sizeof built) == 0);
    FUZZ_CHECK(built.replyCount == 0);
    FUZZ_CHECK(built.replyKind == 0);
    if (result < 0) {
        const KVEL21DataPacket zero;
        FUZZ_CHECK(std::memcmp(&built, &zero, sizeof built) == 0);
    } else {
        FUZZ_CHECK((built.zerobyte & 0xC0) == 0xC0);
        FUZZ_CHECK(built.ao < 0x80 && built.ntxt < 0x80);
    }
    KVEL21DataPacket copy;
    copy = built;
    const KVEL21DataPacket constructed(copy);
    FUZZ_CHECK(std::memcmp(&copy, &built, sizeof copy) == 0);
    FUZZ_CHECK(std::memcmp(&constructed, &built, sizeof copy) == 0);
    return 0;
}
