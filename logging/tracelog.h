#pragma once

// The panel's trace lines on standard error (under the kiosk unit, the
// journal). Each call is one write of the text as it stands: the line breaks
// a line starts or ends with are the caller's. A line is a C string: it ends
// at its first NUL character, if it has one.
//
// Safe from any thread: a line from the link's worker never splits another.
// Diagnostics that can be switched on and off go to logging categories
// (batchpanel.*) instead.
#include <QByteArray>
#include <QString>

// The text in UTF-8.
void logLine(const QString &text);
// Bytes as they are: literals of the sources, which are UTF-8.
void logLine(const QByteArray &text);
void logLine(const char *text);
