/*
 * Runs the simulator as a child process and talks to it in lines over standard input and output.
 * collectLines() cuts the output into m_lines, and waitForLine() searches them from a given index.
 * start(), command() and status() take that index before they write or launch, so that an older
 * line is not mistaken for the new answer. savedValue() reads the state file instead and needs no
 * running process.
 */
#include "simulatorprocess.h"

#include <QDeadlineTimer>
#include <QFile>

#include <cmath>
#include <limits>

namespace {

// Bounds that only keep a broken run from hanging: the simulator starts and
// answers in milliseconds, even on a busy machine.
constexpr int startBoundMs = 15000;
// Also bounds the wait for the ready line, since start() uses waitForLine() for it.
constexpr int answerBoundMs = 10000;
// stop() may spend this three times: after the quit command, after terminate() and after kill().
constexpr int exitBoundMs = 10000;

} // namespace

SimulatorProcess::SimulatorProcess(const QString &program, quint32 seed, const QStringList &extraArguments)
    : m_program(program)
{
    m_arguments = QStringList{QStringLiteral("--link"), linkPath(),
                              QStringLiteral("--speed"), QStringLiteral("20"),
                              QStringLiteral("--seed"), QString::number(seed),
                              QStringLiteral("--baud"), QStringLiteral("0"),
                              QStringLiteral("--state"), statePath()}
                  + extraArguments;
    // Its warnings (a fresh state file, a bad command) belong in the test's log.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
}

SimulatorProcess::~SimulatorProcess()
{
    if (isRunning() && !stop()) {
        m_process.kill();
        m_process.waitForFinished(exitBoundMs);
    }
}

bool SimulatorProcess::start()
{
    if (!m_folder.isValid()) {
        m_error = QStringLiteral("no temporary folder for the simulator");
        return false;
    }
    // A fresh doser: factory values, counters at 0, without the warning a missing state file gives.
    QFile state(statePath());
    // An existing file is left as it is, so a second start() goes on with the parameters an
    // earlier run left there.
    if (!state.exists() && state.open(QIODevice::WriteOnly))
        state.write("# w250sim doser parameters: code/param value\n");
    // Closing writes out the buffered text before the simulator opens the file.
    state.close();
    // Started again: only this run's own line counts.
    collectLines();
    const int from = int(m_lines.size());
    m_process.start(m_program, m_arguments);
    if (!m_process.waitForStarted(startBoundMs)) {
        m_error = QStringLiteral("%1 does not start: %2").arg(m_program, m_process.errorString());
        return false;
    }
    if (!waitForLine(from, QStringLiteral("w250sim: ready on ") + linkPath())) {
        m_error = QStringLiteral("%1 never said it was ready; it said: %2").arg(m_program, m_lines.join(QLatin1Char('|')));
        return false;
    }
    return true;
}

bool SimulatorProcess::isRunning() const
{
    return m_process.state() != QProcess::NotRunning;
}

bool SimulatorProcess::command(const QString &line, const QString &answer)
{
    if (!isRunning())
        return false;
    // Takes in output that is already waiting, so that it lies before the index and cannot pass
    // for the answer to this command.
    collectLines();
    const int from = int(m_lines.size());
    m_process.write((line + QLatin1Char('\n')).toLocal8Bit());
    return waitForLine(from, answer);
}

QString SimulatorProcess::status()
{
    collectLines();
    const int from = int(m_lines.size());
    if (!isRunning())
        return QString();
    m_process.write("status\n");
    QString found;
    // When no such line comes in time, found stays empty and so does the result, which unloaded()
    // turns into NaN.
    waitForLine(from, QStringLiteral(", last dose "), &found);
    return found;
}

double SimulatorProcess::unloaded()
{
    const QString line = status();
    const QString label = QStringLiteral(", unloaded ");
    const qsizetype at = line.lastIndexOf(label);
    bool ok = false;
    // The number must be the last thing on the line: ", unloaded 12.5" gives 12.5, while further
    // text after it makes the conversion fail and the result NaN.
    const double value = at >= 0 ? line.mid(at + label.size()).trimmed().toDouble(&ok) : 0.0;
    return ok ? value : std::numeric_limits<double>::quiet_NaN();
}

bool SimulatorProcess::stop()
{
    // A process that has already ended is judged by how it ended, so a crash or a non-zero exit
    // code gives false here too.
    if (!isRunning())
        return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    m_process.write("quit\n");
    if (!m_process.waitForFinished(exitBoundMs)) {
        m_process.terminate();
        if (!m_process.waitForFinished(exitBoundMs))
            m_process.kill();
        m_process.waitForFinished(exitBoundMs);
        m_error = QStringLiteral("the simulator did not quit when asked");
        // False even if terminate() ended it in good order, because ignoring the quit command is
        // itself the failure reported.
        return false;
    }
    collectLines();
    return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
}

double SimulatorProcess::savedValue(int code, int param) const
{
    QFile file(statePath());
    if (!file.open(QIODevice::ReadOnly))
        return std::numeric_limits<double>::quiet_NaN();
    const QByteArray key = QByteArray::number(code) + '/' + QByteArray::number(param);
    while (!file.atEnd()) {
        const QList<QByteArray> fields = file.readLine().simplified().split(' ');
        bool ok = false;
        const double value = fields.value(1).toDouble(&ok);
        // Only lines of exactly two fields count, which passes over the heading comment. For code
        // 21 and parameter 3, the line "21/3 4.5" gives 4.5. The first match wins, whichever
        // doser's part it stands in.
        if (fields.size() == 2 && fields.first() == key && ok)
            return value;
    }
    return std::numeric_limits<double>::quiet_NaN();
}

double SimulatorProcess::savedValue(int code, int param, int address) const
{
    QFile file(statePath());
    if (!file.open(QIODevice::ReadOnly))
        return std::numeric_limits<double>::quiet_NaN();
    const QByteArray key = QByteArray::number(code) + '/' + QByteArray::number(param);
    // Stays false until a "doser" line with the wanted address, so values ahead of the first such
    // line do not match. The next "doser" line with another address turns it off again.
    bool inPart = false;
    while (!file.atEnd()) {
        const QList<QByteArray> fields = file.readLine().simplified().split(' ');
        if (fields.size() == 2 && fields.first() == "doser") {
            inPart = fields.last().toInt() == address;
            continue;
        }
        bool ok = false;
        const double value = fields.value(1).toDouble(&ok);
        if (inPart && fields.size() == 2 && fields.first() == key && ok)
            return value;
    }
    return std::numeric_limits<double>::quiet_NaN();
}

void SimulatorProcess::collectLines()
{
    // Output can arrive cut anywhere, so the tail without a newline waits in m_partial: "rea" and
    // then "dy\n" become the one line "ready".
    m_partial += m_process.readAllStandardOutput();
    qsizetype end;
    while ((end = m_partial.indexOf('\n')) >= 0) {
        m_lines << QString::fromLocal8Bit(m_partial.left(end));
        m_partial.remove(0, end + 1);
    }
}

bool SimulatorProcess::waitForLine(int from, const QString &text, QString *found)
{
    const QDeadlineTimer deadline(answerBoundMs);
    for (;;) {
        collectLines();
        // Rescans from the same index on each pass, and before the deadline is tested, so a line
        // that came during the last wait is still found.
        for (qsizetype i = from; i < m_lines.size(); ++i) {
            if (m_lines.at(i).contains(text)) {
                if (found)
                    *found = m_lines.at(i);
                return true;
            }
        }
        if (deadline.hasExpired() || !isRunning())
            return false;
        // Waits in slices of 1 to 100 ms: with 40 ms left it waits 40, with 5000 left it waits 100
        // and looks again. The lower limit keeps the argument from reaching 0 as time runs out.
        m_process.waitForReadyRead(int(qMax<qint64>(1, qMin<qint64>(deadline.remainingTime(), 100))));
    }
}
