#pragma once

#include "servicenotifier.h"
#include "terminationsignals.h"

#include <QObject>

class Line;

// What wraps the window as a service: systemd hears READY once the window is
// up and a watchdog ping while the GUI thread runs, and SIGTERM or SIGINT
// ends the panel in order.
class PanelService : public QObject
{
    Q_OBJECT

public:
    explicit PanelService(Line *line, QObject *parent = nullptr);

    // Shows the window, says READY and starts it: before any start-up
    // question, which waits for a person. The caller runs the event loop
    // only while this answers true.
    bool showAndStart();

private:
    Line *m_line;
    ServiceNotifier m_notifier;
    TerminationSignals m_signals;
};
