#include "panelservice.h"

#include "line.h"

PanelService::PanelService(Line *line, QObject *parent) : QObject(parent), m_line(line)
{
    connect(&m_signals, &TerminationSignals::terminationRequested, this, [this] {
        m_notifier.notifyStopping();
        m_line->EndInOrder();
    });
}

bool PanelService::showAndStart()
{
    m_line->show();
    m_notifier.notifyReady();
    m_line->InitSystem();
    // Told to end during a start-up question: the loops were ended before the main one ran.
    return !m_line->hasEnded();
}
