/*
 * Points descriptor 2 at a temporary file and later puts the saved duplicate back, flushing stderr
 * before both switches so that buffered text goes where it belongs.
 */
#include "stderrcapture.h"

#include <cstdio>
#include <unistd.h>

StderrCapture::StderrCapture()
{
    m_file.open();
    std::fflush(stderr);
    m_saved = ::dup(STDERR_FILENO);
    ::dup2(m_file.handle(), STDERR_FILENO);
}

StderrCapture::~StderrCapture()
{
    restore();
}

QByteArray StderrCapture::take()
{
    restore();
    m_file.seek(0);
    return m_file.readAll();
}

void StderrCapture::restore()
{
    if (m_saved < 0)
        return;
    std::fflush(stderr);
    ::dup2(m_saved, STDERR_FILENO);
    ::close(m_saved);
    m_saved = -1;
}
