#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// The doser simulator w250sim as a process of its own on its own
// pseudo-terminal, as the panel meets it on the line: process time 20 times
// faster, a fixed noise seed, answers without wire time, and a state file in a
// private folder so that its counters can be read after it stopped. Run-time
// commands go to its standard input. It is stopped when the object goes.
// Everything here blocks the calling thread for a few milliseconds at most
// (up to the bounds below when the simulator misbehaves); use it from the
// thread that made it.
class SimulatorProcess
{
public:
    // program: the w250sim binary; extraArguments come after the test settings.
    explicit SimulatorProcess(const QString &program, quint32 seed = 1, const QStringList &extraArguments = {});
    ~SimulatorProcess();
    SimulatorProcess(const SimulatorProcess &) = delete;
    SimulatorProcess &operator=(const SimulatorProcess &) = delete;

    // Starts it and waits for "w250sim: ready on PATH"; false with a reason
    // in errorText() when that does not come.
    bool start();
    bool isRunning() const;
    // What the panel opens as its port: a symlink to the pty's slave side.
    QString linkPath() const { return m_folder.path() + QStringLiteral("/com1"); }
    QString statePath() const { return m_folder.path() + QStringLiteral("/w250.state"); }

    // Sends one run-time command and waits for the simulator's answer, the
    // next output line containing answer (any next line when it is empty).
    // Once this returns true the command is in force: the simulator handles
    // its console and its line in one loop.
    bool command(const QString &line, const QString &answer = QString());
    // The simulator's answer to "status" ("weight W, status 0xSS [...], phase
    // P (...), last dose D, doses N, unloads U, unloaded X"), empty when none
    // came.
    QString status();
    // What went out of the hopper so far (X of the status), waiting for the
    // answer to "status"; NaN when none came.
    double unloaded();

    // Asks it to quit and waits for its exit; true for a clean exit. Its
    // parameters and counters are in the state file from then on.
    bool stop();
    // A value the state file holds (code/param), as the doser's EEPROM keeps
    // it, counters unrounded; NaN when the file or the value is not there.
    double savedValue(int code, int param) const;
    // The same of the doser at a bus address on a line of several ("doser N" in the file).
    double savedValue(int code, int param, int address) const;

    // Every line the simulator wrote to its standard output, up to the
    // latest collectLines() (every call above collects as it waits).
    QStringList output() const { return m_lines; }
    void collectLines();
    QString errorText() const { return m_error; }

private:
    // Waits for a line after the first `from` lines that contains text.
    bool waitForLine(int from, const QString &text, QString *found = nullptr);

    QTemporaryDir m_folder;
    QProcess m_process;
    QString m_program;
    QStringList m_arguments;
    QStringList m_lines;
    QByteArray m_partial;
    QString m_error;
};
