#pragma once

// The panel as the line tests drive it: started on a doser's line, its
// widgets found by name, a batch entered and pressed as an operator would,
// and the batch store read as a second program reads it.
#include "boxanswerer.h"
#include "line.h"
#include "linetap.h"
#include "temporarydataroots.h"

#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>

class LineEditEmbedded;

using Operator = BoxAnswerer;

// Bounds that only keep a broken run from hanging: every wait below ends on
// its event, long before these on a busy machine that works.
constexpr int readyBoundMs = 30000; // the doser's parameters read after the connection came up
constexpr int batchBoundMs = 90000; // a batch of a few portions
constexpr int eventBoundMs = 20000;

// The panel reads with a 50 ms time-out, made for a doser that answers in a
// few milliseconds. A simulator starved on a busy machine may answer later,
// and two late answers in a row read as a lost connection, which pauses a
// batch. A late answer is not what these tests are about; the silences they
// mean are real silences and last the whole time-out either way.
constexpr int patientReadTimeoutMs = 1000;

// Run with this argument, a test program is the panel runPanelChild() makes.
inline constexpr char panelChildArgument[] = "--panel-child";
inline const QString component = QStringLiteral("мука");
inline const QString batchFinished = QStringLiteral("ЗАДАНИЕ ЗАВЕРШЕНО");
inline const QString incompleteText = QStringLiteral("укажите дозаторы, вес партии, вес порции и компонент");

// The batch the killed panel runs: six portions of 25 / 6, 0.6 s per phase.
inline const QString childBatch = QStringLiteral("25");
inline const QString childPortion = QStringLiteral("5");
inline const QString childMinutes = QStringLiteral("0.1");

inline constexpr char doserRowSql[] = "SELECT idButch, doserId, productName, taskWeight, doseWeight, haveDoneWeight, "
                                      "butchFinished, weightInHopperState FROM DoserInfoTable_1000";

// Rows of a query on the batch store, read the way a second program would:
// read-only and without taking a lock, so that a panel writing meanwhile in
// another process never finds the file busy. Empty while the file or the
// table is not there yet, or while a write is half done.
QList<QStringList> storeRows(const TemporaryDataRoots &roots, const char *sql);
// After a killed panel: opens the store as the restarted panel would, which
// rolls back a write the kill cut short (storeRows alone cannot).
void recoverStore(const TemporaryDataRoots &roots);

template <typename T = QWidget>
inline T *widget(Line &line, const char *name)
{
    T *w = line.findChild<T *>(QLatin1String(name));
    if (!w)
        qWarning("no widget %s", name);
    return w;
}

QString logText(Line &line);
QString stateText(Line &line);
// Reads with a patient time-out (patientReadTimeoutMs).
void patient(Line &line);
// The panel on the line at path, started as main() starts it.
std::unique_ptr<Line> startPanel(const QString &path);
// The connection came up and the doser's parameters were read once.
bool connectionUp(Line &line);
bool waitForDoserParameters(Line &line);
// A doser's field found as the window finds it: its role and the doser's bus address.
LineEditEmbedded *doserField(Line &line, int role, int busAddress);
// The operator's entries for a batch: component, batch and portion weight, batch time;
// on a line of several every doser the same.
void enterBatch(Line &line, const QString &batch, const QString &portion, const QString &minutes);
void press(Line &line, const char *button);
// Until the batch is closed, or the line paused on its own (which ends a wait for the batch early).
bool waitForBatchEnd(Line &line);
bool isWeightRead(const TappedRequest &r);
QString describe(const TappedRequest &r);
// The first request after index that is not a weight read: what the portion cycle did next.
QString nextCycleRequest(const QList<TappedRequest> &requests, int index);

// The killed panel: started as main() starts it (systemd's notifications, the
// signals that end it), starts the child batch and works until it is killed.
// beforeStart, when given, sees the line just before "пуск" is pressed.
int runPanelChild(const std::function<void(Line &)> &beforeStart = {});

// QTEST_MAIN for a test program that kills a panel: run with
// panelChildArgument it is that panel (runPanelChild()).
#define PANEL_TEST_MAIN(TestObject)                                                                                    \
    int main(int argc, char *argv[])                                                                                   \
    {                                                                                                                  \
        QApplication app(argc, argv);                                                                                  \
        Q_INIT_RESOURCE(resources);                                                                                    \
        if (argc > 1 && qstrcmp(argv[1], panelChildArgument) == 0)                                                     \
            return runPanelChild();                                                                                    \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                                       \
        TestObject test;                                                                                               \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                     \
        return QTest::qExec(&test, argc, argv);                                                                        \
    }

// runPanelChild() in a process of its own (this test program run with
// panelChildArgument), to be killed as a power cut kills the panel.
class ChildPanel
{
public:
    ChildPanel();
    bool isRunning() const { return m_process.state() == QProcess::Running; }
    // SIGKILL; true once it ended by it.
    bool kill();
    // SIGTERM; its exit status, or -1 when it did not end by itself in time.
    int terminate();
    // The last of what it wrote, for a failure message.
    QString log() const;

private:
    QTemporaryDir m_logs;
    QProcess m_process;
};
