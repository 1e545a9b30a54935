// What the doser hears through whole batches: the requests the panel sends,
// as the doser simulator traces them, against the sequences recorded in
// tests/app/traces/. The window, the batch control and the device classes
// may be rebuilt; the requests they send must stay as they are.
//
// The comparison folds what depends on timing alone: the polled reads below
// are dropped, then a run of one request repeated is taken once (a read the
// panel asks again on a later pass, an order sent once more after a late
// answer). What is left, with written values as sent, must equal the file
// line by line; the operator's presses stand in the sequence as "** caption",
// so a request is also held to the press it follows.
//
// Run with BATCHPANEL_RECORD_TRACES=1 the test writes the files instead of
// comparing (and says so as a skip); commit them with the change that made them.
#include "panelharness.h"

#include "simulatorprocess.h"
#include "w250.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QPushButton>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Reads the panel repeats on a clock, not as steps of a batch: how many of
// them fall between two steps depends on timing alone, so they are dropped
// before the comparison. The lists they come from:
//   0/0   the weight: every 50 ms kernel pass reads it (LineController::UpdateAllDevicesInformation,
//         line/linekernel.cpp); it is also the first command of the doser's poll
//         list and of its check list, and the first read of the parameter walk
//   0/8   throughput: the doser's poll list (Poll in devices/w250_commands.cpp),
//         read every 120 ms while the doser's pages are on screen
//   65/0  weight unit: the poll list, and the check list read every 220 ms
//         while the connection is being checked (devices/device.cpp)
//   71/0  ADC code: the poll list
// The other periodic re-read, a parameter left unread when the connection came
// up (read again about once a second by the kernel, one tick in four by the
// page), follows lost answers only; none of these cases loses one, so such a
// read is not folded and shows as a difference.
struct PolledRead
{
    int code;
    int param;
};
const PolledRead polledReads[] = {{0, 0}, {0, 8}, {65, 0}, {71, 0}};

// The batch the cases run: five portions of about 4, 375 ms a phase.
const QString batch = QStringLiteral("20");
const QString portion = QStringLiteral("5");
const QString minutes = QStringLiteral("0.05");

// The doser error the error case raises, one the line pauses on ("Нет питания в силовых цепях").
constexpr int pausingError = 3;

bool recording()
{
    return qEnvironmentVariableIntValue("BATCHPANEL_RECORD_TRACES") != 0;
}

QString traceFile(const QString &name)
{
    return QStringLiteral(WIRETRACE_DIR) + QLatin1Char('/') + name + QStringLiteral(".txt");
}

// One request line of the simulator's trace without its time stamp and the
// simulator's own name of the command: "-> [1.0.0.0] write 37/0 = 4.000 from 31".
// Empty for anything else (answers, the simulator's other output).
QString requestOf(const QString &line)
{
    static const QRegularExpression request(
        QStringLiteral("^w250sim: \\[[0-9.]+\\] (-> \\[[^\\]]*\\] (read|write) (\\d+)/(\\d+)( = \\S+)? from \\d+)(.*)$"));
    const QRegularExpressionMatch m = request.match(line);
    if (!m.hasMatch())
        return QString();
    QString text = m.captured(1);
    // A request the doser did not take is another thing on the wire.
    for (const char *mark : {" (silenced)", " (not ours)"})
        if (m.captured(6).endsWith(QLatin1String(mark)))
            text += QLatin1String(mark);
    return text;
}

bool isPolledRead(const QString &request)
{
    static const QRegularExpression read(QStringLiteral("^-> \\[[^\\]]*\\] read (\\d+)/(\\d+) from \\d+$"));
    const QRegularExpressionMatch m = read.match(request);
    if (!m.hasMatch())
        return false;
    for (const PolledRead &p : polledReads)
        if (m.captured(1).toInt() == p.code && m.captured(2).toInt() == p.param)
            return true;
    return false;
}

// The simulator's trace from a start on, with the operator's presses marked
// where they came ("** пуск"): what follows a mark came after that press.
class WireTrace
{
public:
    explicit WireTrace(SimulatorProcess &sim) : m_sim(sim) {}

    // Everything before is left out; false when the simulator did not answer.
    bool start()
    {
        m_from = settled();
        m_marks.clear();
        return m_from >= 0;
    }
    // Marks an operator's action here.
    bool mark(const QString &action)
    {
        const qsizetype at = settled();
        m_marks.append({at, QStringLiteral("** ") + action});
        return at >= 0;
    }
    // Presses a button of the panel as the operator does, marked with its caption as shown.
    bool press(Line &line, const char *button)
    {
        auto *b = widget<QPushButton>(line, button);
        if (!b || !mark(b->text()))
            return false;
        b->click();
        return true;
    }
    // The requests and marks so far, folded: the polled reads dropped, then
    // each run of one request repeated taken once. Empty when the simulator
    // did not answer.
    QStringList folded()
    {
        const qsizetype end = settled();
        QStringList lines;
        if (m_from < 0 || end < 0)
            return lines;
        const QStringList output = m_sim.output();
        qsizetype next = 0;
        for (qsizetype i = m_from; i <= end; ++i) {
            for (; next < m_marks.size() && m_marks.at(next).first == i; ++next)
                lines << m_marks.at(next).second;
            const QString request = i < end ? requestOf(output.at(i)) : QString();
            if (request.isEmpty() || isPolledRead(request))
                continue;
            if (lines.isEmpty() || lines.constLast() != request)
                lines << request;
        }
        return lines;
    }

private:
    // Every request the simulator traced so far has been read once its answer
    // to "status", which it writes after those lines, is in; -1 without one.
    qsizetype settled() { return m_sim.status().isEmpty() ? -1 : m_sim.output().size(); }

    SimulatorProcess &m_sim;
    qsizetype m_from = -1;
    QList<QPair<qsizetype, QString>> m_marks;
};

QStringList recordedRequests(const QString &name, QString *error)
{
    QFile file(traceFile(name));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        *error = QStringLiteral("%1: %2 (record it with BATCHPANEL_RECORD_TRACES=1)").arg(file.fileName(), file.errorString());
        return {};
    }
    QStringList requests;
    for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n')))
        if (!line.isEmpty() && !line.startsWith(QLatin1Char('#')))
            requests << line;
    return requests;
}

// Where the two sequences part, with a few lines of each around it; empty when equal.
QString difference(const QStringList &expected, const QStringList &actual)
{
    qsizetype first = 0;
    while (first < expected.size() && first < actual.size() && expected.at(first) == actual.at(first))
        ++first;
    if (first == expected.size() && first == actual.size())
        return QString();
    constexpr qsizetype context = 4;
    auto excerpt = [&](const QStringList &lines) {
        QStringList shown;
        for (qsizetype i = qMax<qsizetype>(0, first - context); i < qMin(lines.size(), first + context + 1); ++i)
            shown << QStringLiteral("%1 %2: %3").arg(i == first ? QStringLiteral(">>") : QStringLiteral("  ")).arg(i + 1).arg(lines.at(i));
        if (first >= lines.size())
            shown << QStringLiteral(">> %1: (ends here)").arg(first + 1);
        return shown.join(QLatin1Char('\n'));
    };
    return QStringLiteral("the sequence differs from line %1 on (recorded %2 lines, now %3)\nrecorded:\n%4\nnow:\n%5")
        .arg(first + 1)
        .arg(expected.size())
        .arg(actual.size())
        .arg(excerpt(expected), excerpt(actual));
}

// Compares with the recorded file, or writes it when recording (the test
// then ends as skipped); false with a failure already reported. The last
// thing a test function does.
bool matchesRecorded(const QString &name, const QString &what, const QStringList &requests)
{
    if (requests.isEmpty()) {
        QTest::qFail("no request traced: the simulator did not answer", __FILE__, __LINE__);
        return false;
    }
    if (recording()) {
        QDir().mkpath(QStringLiteral(WIRETRACE_DIR));
        QFile file(traceFile(name));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
            QTest::qFail(qPrintable(file.fileName() + QStringLiteral(": ") + file.errorString()), __FILE__, __LINE__);
            return false;
        }
        QString text = QStringLiteral("# %1\n"
                                      "# The requests the panel sends the doser, as the doser simulator traces them,\n"
                                      "# and the operator's presses (**): polled reads dropped, repeats taken once\n"
                                      "# (tests/app/tst_wiretrace.cpp).\n")
                           .arg(what);
        for (const QString &request : requests)
            text += request + QLatin1Char('\n');
        file.write(text.toUtf8());
        QTest::qSkip(qPrintable(QStringLiteral("recorded %1 requests in %2").arg(requests.size()).arg(file.fileName())),
                     __FILE__, __LINE__);
        return true;
    }
    QString error;
    const QStringList expected = recordedRequests(name, &error);
    if (!error.isEmpty()) {
        QTest::qFail(qPrintable(error), __FILE__, __LINE__);
        return false;
    }
    const QString diff = difference(expected, requests);
    if (!diff.isEmpty()) {
        QTest::qFail(qPrintable(name + QStringLiteral(": ") + diff), __FILE__, __LINE__);
        return false;
    }
    return true;
}

// The panel is on the line, the doser's parameters are read and the walk
// that read them is over (its wait window gone): from here on in stop only
// the kernel's weight reads go out.
bool panelReady(Line &line)
{
    auto *wait = line.findChild<QDialog *>(QStringLiteral("waitWindow"));
    return waitForDoserParameters(line) && wait && QTest::qWaitFor([&] { return !wait->isVisible(); }, readyBoundMs);
}

// The killed panel may have left the line's port in exclusive use; the simulator
// frees it once the line has been quiet a while.
bool portFree(const QString &path)
{
    return QTest::qWaitFor(
        [&] {
            const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0)
                return false;
            ::close(fd);
            return true;
        },
        eventBoundMs);
}

qsizetype countOf(const QStringList &requests, const QString &what)
{
    qsizetype n = 0;
    for (const QString &r : requests)
        n += r.contains(what);
    return n;
}

} // namespace

class TestWireTrace : public QObject
{
    Q_OBJECT

private slots:
    void plainBatch();
    void pausedAndResumed();
    void doserErrorResetAndResumed();
    void resumedAfterAKill();
};

// Batch 20 in portions of 5 over 0.05 min from "пуск" to "ЗАДАНИЕ ЗАВЕРШЕНО".
void TestWireTrace::plainBatch()
{
    TemporaryDataRoots roots;
    SimulatorProcess sim(QStringLiteral(W250SIM_PATH), 41, {QStringLiteral("--trace")});
    QVERIFY2(sim.start(), qPrintable(sim.errorText()));
    Operator operatorAnswers;
    auto line = startPanel(sim.linkPath());
    QVERIFY2(panelReady(*line), qPrintable(logText(*line)));

    WireTrace trace(sim);
    QVERIFY(trace.start());
    enterBatch(*line, batch, portion, minutes);
    QVERIFY(trace.press(*line, "startButton"));
    QTRY_COMPARE(line->controller()->currentLineState(), WORK_STATE);
    QVERIFY2(waitForBatchEnd(*line), qPrintable(logText(*line)));
    QVERIFY(operatorAnswers.texts.isEmpty());
    matchesRecorded(QStringLiteral("plain"),
                    QStringLiteral("batch %1, portion %2, %3 min, seed 41: from the entries to \"ЗАДАНИЕ ЗАВЕРШЕНО\"")
                        .arg(batch, portion, minutes),
                    trace.folded());
}

// "пауза" once the first portion is counted (its unload ordered), "пуск"
// once the doser is idle again, and on to the end.
void TestWireTrace::pausedAndResumed()
{
    TemporaryDataRoots roots;
    SimulatorProcess sim(QStringLiteral(W250SIM_PATH), 42, {QStringLiteral("--trace")});
    QVERIFY2(sim.start(), qPrintable(sim.errorText()));
    Operator operatorAnswers;
    auto line = startPanel(sim.linkPath());
    QVERIFY2(panelReady(*line), qPrintable(logText(*line)));

    WireTrace trace(sim);
    QVERIFY(trace.start());
    enterBatch(*line, batch, portion, minutes);
    QVERIFY(trace.press(*line, "startButton"));
    QTRY_COMPARE(line->controller()->currentLineState(), WORK_STATE);
    // Counted, and its unload ordered once the store has the count; the next
    // order waits a whole phase (375 ms) after it, so the pause always comes in between.
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     const DoserInfo &d = line->controller()->doserInfo(0);
                     return d.haveDoneWeight > 0 && d.unsavedPortions.isEmpty();
                 },
                 batchBoundMs),
             qPrintable(logText(*line)));
    QVERIFY(trace.press(*line, "stopButton"));
    QCOMPARE(line->controller()->currentLineState(), PAUSE_STATE);
    QVERIFY(QTest::qWaitFor([&] { return !line->controller()->doserInfo(0).isWorking; }, eventBoundMs));
    QVERIFY(trace.press(*line, "startButton"));
    QTRY_COMPARE(line->controller()->currentLineState(), WORK_STATE);
    QVERIFY2(waitForBatchEnd(*line), qPrintable(logText(*line)));
    QVERIFY(operatorAnswers.texts.isEmpty());
    matchesRecorded(QStringLiteral("paused"),
                    QStringLiteral("batch %1, portion %2, %3 min, seed 42: \"пауза\" after the first counted portion, "
                                   "\"пуск\" with the doser idle, to \"ЗАДАНИЕ ЗАВЕРШЕНО\"")
                        .arg(batch, portion, minutes),
                    trace.folded());
}

// The doser stops with an error when its second dose has ended; the line
// pauses, the operator resets the error on the doser's page, goes back to
// the main page and presses "пуск"; the batch goes on to its end.
void TestWireTrace::doserErrorResetAndResumed()
{
    TemporaryDataRoots roots;
    SimulatorProcess sim(QStringLiteral(W250SIM_PATH), 43,
                         {QStringLiteral("--trace"), QStringLiteral("--exec"),
                          QStringLiteral("error-after 2 %1").arg(pausingError)});
    QVERIFY2(sim.start(), qPrintable(sim.errorText()));
    Operator operatorAnswers;
    auto line = startPanel(sim.linkPath());
    QVERIFY2(panelReady(*line), qPrintable(logText(*line)));

    WireTrace trace(sim);
    QVERIFY(trace.start());
    enterBatch(*line, batch, portion, minutes);
    QVERIFY(trace.press(*line, "startButton"));
    QTRY_COMPARE(line->controller()->currentLineState(), WORK_STATE);
    QTRY_COMPARE_WITH_TIMEOUT(line->controller()->currentLineState(), PAUSE_STATE, batchBoundMs);
    QVERIFY(line->controller()->doserInfo(0).hasError);
    QVERIFY2(logText(*line).contains(QStringLiteral("дозатор 1: ") + line->doser(0)->errorText(pausingError)),
             qPrintable(logText(*line)));

    QVERIFY(trace.press(*line, "doserParametersButton"));
    QVERIFY(widget<QWidget>(*line, "doser_tab")->isVisible());
    QVERIFY(trace.press(*line, "w250ErrorReset"));
    QVERIFY2(QTest::qWaitFor([&] { return !line->controller()->doserInfo(0).hasError; }, eventBoundMs), qPrintable(sim.status()));
    QVERIFY(trace.press(*line, "doserParametersButton_2"));
    QVERIFY(!widget<QWidget>(*line, "doser_tab")->isVisible());
    QVERIFY(trace.press(*line, "startButton"));
    QTRY_COMPARE(line->controller()->currentLineState(), WORK_STATE);
    QVERIFY2(waitForBatchEnd(*line), qPrintable(logText(*line)));
    QVERIFY(operatorAnswers.texts.isEmpty());
    matchesRecorded(QStringLiteral("doser-error"),
                    QStringLiteral("batch %1, portion %2, %3 min, seed 43, the doser's error %4 when its second dose has "
                                   "ended: reset on the doser's page, \"главное меню\", \"пуск\", to \"ЗАДАНИЕ ЗАВЕРШЕНО\"")
                        .arg(batch, portion, minutes)
                        .arg(pausingError),
                    trace.folded());
}

// A panel killed while the doser makes the batch's second portion; a new
// one answers "возобновить работу", then "пуск", and the batch goes to its
// end. The trace starts with the new panel.
void TestWireTrace::resumedAfterAKill()
{
    TemporaryDataRoots roots;
    SimulatorProcess sim(QStringLiteral(W250SIM_PATH), 44, {QStringLiteral("--trace")});
    QVERIFY2(sim.start(), qPrintable(sim.errorText()));
    qputenv("BATCHPANEL_COM1", QFile::encodeName(sim.linkPath()));
    ChildPanel panel;
    // Killed once the second order reached the doser: the killed panel would
    // have waited a whole phase (600 ms) before its next request.
    const QString order = QStringLiteral("] write 37/0 = ");
    const bool ordered = QTest::qWaitFor(
        [&] { return (!sim.status().isEmpty() && countOf(sim.output(), order) >= 2) || !panel.isRunning(); },
        batchBoundMs);
    QVERIFY2(ordered && panel.isRunning(), qPrintable(panel.log()));
    QVERIFY(panel.kill());
    QVERIFY(QTest::qWaitFor([&] { return !sim.status().contains(QStringLiteral("working")); }, eventBoundMs));
    QCOMPARE(countOf(sim.output(), order), 2);
    const QList<QStringList> rows = storeRows(roots, "SELECT haveDoneWeight, weightInHopperState FROM DoserInfoTable_1000");
    QVERIFY(rows.size() == 1 && rows[0][0].toDouble() > 0);
    QCOMPARE(rows[0][1], QStringLiteral("1"));
    QVERIFY(portFree(sim.linkPath()));

    WireTrace trace(sim);
    QVERIFY(trace.start());
    Operator operatorAnswers;
    operatorAnswers.chooseInTurn({QStringLiteral("возобновить работу")});
    auto line = std::make_unique<Line>();
    // Patient before the first request, which the answer sends (the error reset of the resumed batch).
    bool marked = false;
    operatorAnswers.beforeAnswer = [&] {
        patient(*line);
        marked = trace.mark(QStringLiteral("возобновить работу"));
    };
    line->show();
    line->InitSystem();
    QTRY_COMPARE(operatorAnswers.texts.size(), 1);
    operatorAnswers.beforeAnswer = nullptr;
    QVERIFY(marked);
    QCOMPARE(line->controller()->currentTask(), QStringLiteral("1"));
    QTRY_COMPARE(line->controller()->currentLineState(), PAUSE_STATE);
    patient(*line);
    QVERIFY2(panelReady(*line), qPrintable(logText(*line)));
    QVERIFY(trace.press(*line, "startButton"));
    QTRY_COMPARE(line->controller()->currentLineState(), WORK_STATE);
    QVERIFY2(waitForBatchEnd(*line), qPrintable(logText(*line)));
    matchesRecorded(QStringLiteral("resumed-after-kill"),
                    QStringLiteral("batch %1, portion %2, %3 min, seed 44, the panel killed while the doser makes the "
                                   "second portion: from the new panel's start, \"возобновить работу\", \"пуск\", to "
                                   "\"ЗАДАНИЕ ЗАВЕРШЕНО\"")
                        .arg(childBatch, childPortion, childMinutes),
                    trace.folded());
}

PANEL_TEST_MAIN(TestWireTrace)

#include "tst_wiretrace.moc"
