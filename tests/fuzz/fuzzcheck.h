#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Every fuzz target is one of these; libFuzzer or fuzzdriver.cpp calls it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// Ends the run on a broken property and prints the input, so that it can be
// written to a file and replayed (fuzz_<target> FILE).
[[noreturn]] inline void fuzzFailure(const char *what, const char *file, int line, const uint8_t *data,
                                     size_t size)
{
    std::fprintf(stderr, "%s:%d: property failed: %s\ninput (%zu bytes):", file, line, what, size);
    for (size_t i = 0; i < size; ++i)
        std::fprintf(stderr, " %02x", data[i]);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::abort();
}

#define FUZZ_CHECK(cond)                                                                                     \
    do {                                                                                                     \
        if (!(cond))                                                                                         \
            fuzzFailure(#cond, __FILE__, __LINE__, data, size);                                              \
    } while (0)

// Typed values taken off the front of an input; zeros once it runs out, so
// that every input means something.
class FuzzInput
{
public:
    FuzzInput(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}

    uint8_t byte()
    {
        return m_pos < m_size ? m_data[m_pos++] : 0;
    }
    uint32_t u32()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= uint32_t(byte()) << (8 * i);
        return v;
    }
    uint64_t u64()
    {
        return uint64_t(u32()) | (uint64_t(u32()) << 32);
    }
    double f64()
    {
        const uint64_t bits = u64();
        double x;
        std::memcpy(&x, &bits, sizeof x);
        return x;
    }
    const uint8_t *rest() const { return m_data + m_pos; }
    size_t remaining() const { return m_size - m_pos; }

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_pos = 0;
};
