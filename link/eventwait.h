#pragma once

#include <QEventLoop>

// Waits ms milliseconds of the monotonic clock while the GUI event loop keeps
// running (at least one pass); 0 or less returns at once.
void waitProcessingEvents(int ms, QEventLoop::ProcessEventsFlags flags = QEventLoop::AllEvents);
