#pragma once

#include "dosermodel.h"
#include "lineresponder.h"
#include "simoptions.h"
#include "statefile.h"

#include <QByteArray>
#include <QVector>

#include <memory>
#include <vector>

// The running simulator: the line (pseudo-terminal or serial device), the
// console on standard input and the signals, served by one poll loop.
class Simulator
{
public:
    explicit Simulator(const SimOptions &options);
    ~Simulator();
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    // Runs until quit or a termination signal. Returns the process exit code.
    int run();

    static constexpr int idlePollMs = 250;      // wakes even when nothing happens, to save state
    static constexpr int reopenDelayMs = 1000;  // between attempts on a vanished serial device
    static constexpr qint64 saveIntervalUs = 1000000;
    static constexpr int maxPending = 256;      // answers waiting for their time
    static constexpr qint64 wakeEarlyUs = 300;  // then polled without sleeping until due
    static constexpr int maxConsoleLine = 4096;
    static constexpr int exclusiveReleaseMs = 2000; // line quiet this long: no panel holds it

private:
    bool openLine();
    bool openPseudoTerminal();
    bool openDevice();
    void closeLine();
    void removeLink();
    void readLine(qint64 nowUs);
    void readConsole(qint64 nowUs);
    void runCommand(const QString &line, qint64 nowUs);
    void writeDue(qint64 nowUs);
    void releaseStaleExclusive(qint64 nowUs);
    void saveState(bool force, qint64 nowUs);
    void print(const QString &line) const;
    void warn(const QString &line) const;

    // One doser of the line: its process and its side of the protocol.
    struct SimulatedDoser
    {
        std::unique_ptr<DoserModel> model;
        std::unique_ptr<LineResponder> responder;
    };
    // The doser a run-time command acts on: its last word @N names one by
    // address, otherwise the first. Null, with the word, when none has it.
    SimulatedDoser *commandTarget(QString &line, QString *word);
    QList<AddressedDoser> addressedDosers() const;

    SimOptions m_options;
    std::vector<SimulatedDoser> m_dosers; // in the order --address gave
    QVector<OutChunk> m_pending;

    int m_lineFd = -1;       // pty master or the serial device
    int m_slaveFd = -1;      // our own hold on the pty slave, so the panel may come and go
    QByteArray m_slaveName;
    bool m_linkCreated = false;
    qint64 m_reopenAtUs = -1;
    bool m_openFailedReported = false;

    bool m_consoleOpen = true;
    QByteArray m_consoleBuffer;
    // Past maxConsoleLine: everything up to the next line feed is dropped.
    bool m_droppingConsoleLine = false;
    bool m_quit = false;
    qint64 m_startUs = 0;
    qint64 m_lastAdvanceUs = 0;
    qint64 m_lastSaveUs = 0;
    qint64 m_lastRequestUs = 0;
};
