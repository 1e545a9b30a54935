// Runs a fuzz target without libFuzzer: pseudo-random inputs from a fixed
// seed, half of them mutations of well-formed replies, frames and numbers, so
// that the decoders get past their first check as often as they fail it.
//
//   fuzz_<target> [--seconds S] [--runs N] [--seed N]    bounded run (default 3 s, seed 1)
//   fuzz_<target> FILE...                                 replays inputs saved from a failure
//
// A broken property aborts with the input printed (fuzzcheck.h); a sanitizer
// report ends the run the same way.
#include "fuzzcheck.h"
#include "kvel21packet.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Random = std::mt19937_64;

uint8_t byteOf(Random &rng)
{
    return uint8_t(rng());
}

Bytes validReply(Random &rng)
{
    KVEL21DataPacket p;
    p.zerobyte = uint8_t(0xC0 | DataCS | (rng() & 0x3F));
    p.ao = byteOf(rng) & 0x1F;
    p.ntxt = byteOf(rng);
    p.code = byteOf(rng);
    p.index = byteOf(rng) & 0x0F;
    p.status = byteOf(rng);
    p.setIntegerValue(uint32_t(rng()));
    Bytes b(KVEL21ReplySize);
    p.encodeReply(b.data());
    return b;
}

Bytes validFrame(Random &rng)
{
    KVEL21DataPacket p;
    p.address.zerobyte = uint8_t(rng() & (AddressSubL | AddressMD | AddressTime));
    for (auto &a : p.address.addr)
        a = (rng() & 1) ? byteOf(rng) & 0x1F : 0;
    p.zerobyte = uint8_t(rng() & 0x3F);
    p.ao = 31;
    p.code = byteOf(rng);
    p.index = byteOf(rng);
    p.setIntegerValue(uint32_t(rng()));
    Bytes b(KVEL21FrameSize);
    p.encodeFrame(b.data());
    return b;
}

// A mode byte, a double worth trying, decimals.
Bytes number(Random &rng)
{
    static const double values[] = {
        0.0, -0.0, 1.25, -1.25, 2.5, -2.5, 0.5, -0.5, 8388607.0, 8388607.5, -8388608.0, -8388608.5,
        838860.75, -838860.85, 1e300, -1e300, 9.3e18, -9.3e18, 1.8446744073709552e19,
        std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::denorm_min(),
        std::numeric_limits<double>::max(), 0.001, 12.345, 50.0};
    double x = values[rng() % std::size(values)];
    if (rng() & 1)
        x *= std::pow(10.0, double(int(rng() % 13) - 6));
    Bytes b(1 + 8 + 1);
    b[0] = uint8_t((rng() & 0xFE) | 1); // the targets read a double when bit 0 is set
    std::memcpy(&b[1], &x, 8);
    b[9] = (rng() & 3) ? byteOf(rng) % 4 : byteOf(rng);
    return b;
}

Bytes randomBytes(Random &rng, size_t maxLength)
{
    Bytes b(rng() % (maxLength + 1));
    for (auto &c : b)
        c = byteOf(rng);
    return b;
}

Bytes wellFormed(Random &rng)
{
    Bytes b;
    switch (rng() % 5) {
    case 0: b = validReply(rng); break;
    case 1: b = validFrame(rng); break;
    case 2: b = number(rng); break;
    case 3: // a few replies with noise between them, as a slave's answer
        for (int n = 1 + int(rng() % 3); n > 0; --n) {
            const Bytes noise = randomBytes(rng, 3);
            b.insert(b.end(), noise.begin(), noise.end());
            const Bytes reply = validReply(rng);
            b.insert(b.end(), reply.begin(), reply.end());
        }
        break;
    default: b = randomBytes(rng, 40); break;
    }
    if (rng() % 4 == 0)
        b.insert(b.begin(), byteOf(rng)); // a mode byte in front
    return b;
}

void mutate(Bytes &b, Random &rng)
{
    for (int n = 1 + int(rng() % 4); n > 0; --n) {
        const size_t at = b.empty() ? 0 : rng() % b.size();
        switch (rng() % 8) {
        case 0: if (!b.empty()) b[at] ^= uint8_t(1u << (rng() % 8)); break;
        case 1: if (!b.empty()) b[at] = byteOf(rng); break;
        case 2: if (!b.empty()) b[at] |= 0x80; break;                       // bit 7 mid-packet
        case 3: b.insert(b.begin() + long(at), byteOf(rng)); break;
        case 4: if (!b.empty()) b.erase(b.begin() + long(at)); break;
        case 5: b.resize(at); break;                                          // truncated
        case 6: { const Bytes more = wellFormed(rng); b.insert(b.end(), more.begin(), more.end()); break; }
        default: if (!b.empty()) b[at] = uint8_t(0xC0 | DataCS | (rng() & 0x3B)); break; // a stray header
        }
    }
}

// Exactly size bytes on the heap, so that a read past the end is caught.
void runOne(const Bytes &input)
{
    auto *copy = new uint8_t[input.size()];
    if (!input.empty())
        std::memcpy(copy, input.data(), input.size());
    LLVMFuzzerTestOneInput(copy, input.size());
    delete[] copy;
}

} // namespace

int main(int argc, char **argv)
{
    double seconds = 3.0;
    unsigned long long runs = std::numeric_limits<unsigned long long>::max();
    unsigned long long seed = 1;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc)
            seconds = std::stod(argv[++i]);
        else if (arg == "--runs" && i + 1 < argc)
            runs = std::stoull(argv[++i]);
        else if (arg == "--seed" && i + 1 < argc)
            seed = std::stoull(argv[++i]);
        else
            files.push_back(arg);
    }
    std::string name = argv[0];
    name = name.substr(name.find_last_of('/') + 1);

    if (!files.empty()) {
        for (const std::string &file : files) {
            std::ifstream f(file, std::ios::binary);
            if (!f) {
                std::fprintf(stderr, "%s: cannot read %s\n", name.c_str(), file.c_str());
                return 2;
            }
            runOne(Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()));
        }
        std::printf("%s: %zu inputs replayed, no property failed\n", name.c_str(), files.size());
        return 0;
    }

    Random rng(seed);
    const auto start = std::chrono::steady_clock::now();
    const auto limit = start + std::chrono::duration<double>(seconds);
    unsigned long long done = 0;
    runOne(Bytes()); // the empty input first
    ++done;
    while (done < runs && std::chrono::steady_clock::now() < limit) {
        Bytes input = (rng() & 1) ? wellFormed(rng) : randomBytes(rng, 64);
        if (rng() % 3 != 0)
            mutate(input, rng);
        runOne(input);
        ++done;
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s: %llu inputs in %.1f s (seed %llu), no property failed, no crash\n", name.c_str(), done,
                took, seed);
    return 0;
}
