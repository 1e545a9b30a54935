#include "tracelog.h"

#include <cstdio>
#include <cstring>

namespace {

void writeLine(const char *bytes, size_t size)
{
    if (size == 0)
        return;
    // The stream's lock over the write and the flush: every other stdio
    // writer of standard error (Qt's message handler among them) waits for
    // the whole line. Standard error has no buffer, so the line leaves in
    // this call; the flush keeps that so should anyone give it one.
    flockfile(stderr);
    std::fwrite(bytes, 1, size, stderr);
    std::fflush(stderr);
    funlockfile(stderr);
}

} // namespace

void logLine(const QString &text)
{
    logLine(text.toUtf8());
}

void logLine(const QByteArray &text)
{
    writeLine(text.constData(), std::strlen(text.constData()));
}

void logLine(const char *text)
{
    writeLine(text, std::strlen(text));
}
