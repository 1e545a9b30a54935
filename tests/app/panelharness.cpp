/*
 * Drives the panel's window from a test as an operator would, and looks at the results from
 * outside. A test starts the panel, waits for the dosers' parameters, enters a batch, presses a
 * button and waits for the end; the waits poll the log text and the controller while the event
 * loop runs. The store's file is read over separate SQLite connections. The same steps also run in
 * a child process, which a test can kill or terminate.
 */
#include "panelharness.h"

#include "kvel21link.h"
#include "panelservice.h"
#include "lineeditembedded.h"
#include "w250.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTextBrowser>
#include <QUrl>

#include <sqlite3.h>

#include <signal.h>

// SQLite rolls back a journal left by a killed writer when the file is first read, not when it is
// opened, hence the query whose answer nobody uses. Without SQLITE_OPEN_CREATE a missing file is
// not made.
void recoverStore(const TemporaryDataRoots &roots)
{
    const QString path = roots.dataDir() + QStringLiteral("/miscdb/data.db");
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK)
        sqlite3_exec(db, "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

// An empty list means no file, a failed query or no rows alike. An error midway clears the rows
// already read, so a caller never takes a part for the whole.
QList<QStringList> storeRows(const TemporaryDataRoots &roots, const char *sql)
{
    const QString path = roots.dataDir() + QStringLiteral("/miscdb/data.db");
    if (!QFile::exists(path))
        return {};
    // The path is percent-encoded because '?', '#' and '%' have meanings of their own in a URI.
    // nolock=1 takes no file locks, so the read does not wait for another connection's lock.
    const QByteArray uri = "file:" + QUrl::toPercentEncoding(path, "/") + "?mode=ro&nolock=1";
    QList<QStringList> rows;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(uri.constData(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK) {
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
            int result;
            while ((result = sqlite3_step(statement)) == SQLITE_ROW) {
                QStringList row;
                for (int c = 0; c < sqlite3_column_count(statement); ++c)
                    row << QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(statement, c)));
                rows << row;
            }
            if (result != SQLITE_DONE)
                rows.clear();
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return rows;
}

QString logText(Line &line)
{
    return widget<QTextBrowser>(line, "errorTextBrowser")->toPlainText();
}

QString stateText(Line &line)
{
    return widget<QLabel>(line, "lineStateLabel")->text();
}

void patient(Line &line)
{
    if (W250 *doser = line.controller()->doserDevice(0))
        doser->deviceLink()->setReadTimeout(patientReadTimeoutMs);
}

std::unique_ptr<Line> startPanel(const QString &path)
{
    // Set for the whole process, so it holds for later windows too, and a ChildPanel started
    // afterwards inherits it.
    qputenv("BATCHPANEL_COM1", QFile::encodeName(path));
    auto line = std::make_unique<Line>();
    line->show();
    line->InitSystem();
    patient(*line);
    return line;
}

// Searches the whole log, so it tells that the connection came up, not that it is still up.
bool connectionUp(Line &line)
{
    return line.doser(0) && logText(line).contains(QStringLiteral("дозатор 1: Связь установлена"));
}

bool waitForDoserParameters(Line &line)
{
    return QTest::qWaitFor(
        [&] {
            // This covers the first doser's message, so the loop below looks for messages only
            // from index 1, but checks the parameters of all.
            if (!connectionUp(line))
                return false;
            // Every doser of the line, each named in its own connection message.
            for (int i = 0; i < line.controller()->doserCount(); ++i) {
                W250 *doser = line.controller()->doserDevice(i);
                if ((i > 0 && !logText(line).contains(doser->name() + QStringLiteral(": Связь установлена")))
                    || !doser->isWeightDecimalsKnown() || !doser->isMaxCapacityKnown())
                    return false;
            }
            return true;
        },
        readyBoundMs);
}

// The fields are told apart by role in the accessible name and bus address in the accessible
// description: role 4 at address 3 is the field with "4" and "3". Without a match it warns and
// returns null, which enterBatch does not check, so its dosers must have both fields.
LineEditEmbedded *doserField(Line &line, int role, int busAddress)
{
    for (LineEditEmbedded *edit : line.findChildren<LineEditEmbedded *>())
        if (edit->accessibleName() == QString::number(role)
            && edit->accessibleDescription() == QString::number(busAddress))
            return edit;
    qWarning("no field of role %d for doser %d", role, busAddress);
    return nullptr;
}

void enterBatch(Line &line, const QString &batch, const QString &portion, const QString &minutes)
{
    line.W250ComponentChanged(1, component);
    widget<LineEditEmbedded>(line, "taskWeight_1")->enterText(batch);
    widget<LineEditEmbedded>(line, "doseWeight_2")->enterText(portion);
    // The other dosers of a line of several, in their own frames, the same.
    for (int i = 1; i < line.controller()->doserCount(); ++i) {
        const int address = line.controller()->doserInfo(i).doserId;
        line.W250ComponentChanged(address, component);
        doserField(line, 4, address)->enterText(batch);
        doserField(line, 5, address)->enterText(portion);
    }
    line.TotalWorkTimeEntered(minutes);
}

// click() does nothing on a disabled button, so a press that seems to have no effect may have met
// one.
void press(Line &line, const char *button)
{
    widget<QPushButton>(line, button)->click();
}

// Without the first wait, a pause not yet left would end the second one at once. A line that
// pauses midway ends the second wait early, and the answer is then false unless the log shows the
// finish. True also needs the current task to be empty.
bool waitForBatchEnd(Line &line)
{
    // A resume just asked for is with the store for a moment.
    (void)QTest::qWaitFor([&] { return line.controller()->currentLineState() != PAUSE_STATE; }, eventBoundMs);
    (void)QTest::qWaitFor(
        [&] { return logText(line).contains(batchFinished) || line.controller()->currentLineState() == PAUSE_STATE; }, batchBoundMs);
    // The stop state writes the end of the batch on the pass after the last one.
    return logText(line).contains(batchFinished)
           && QTest::qWaitFor([&] { return line.controller()->currentTask().isEmpty(); }, eventBoundMs);
}

bool isWeightRead(const TappedRequest &r)
{
    return r.code == 0 && r.param == 0 && !r.write;
}

QString describe(const TappedRequest &r)
{
    return QStringLiteral("%1 %2/%3").arg(r.write ? QStringLiteral("write") : QStringLiteral("read")).arg(r.code).arg(r.param);
}

// Looks only after index, so -1 searches from the start. If weight reads follow at 4 and 5 and a
// write of code 2, param 7 at 6, index 3 gives "write 2/7". Empty when only weight reads are left.
QString nextCycleRequest(const QList<TappedRequest> &requests, int index)
{
    for (qsizetype i = index + 1; i < requests.size(); ++i)
        if (!isWeightRead(requests.at(i)))
            return describe(requests.at(i));
    return QString();
}

// Ends with 5 when the service does not start, 3 when the dosers' parameters do not arrive and 4
// when the line does not reach work; after that the code is the event loop's. beforeStart runs
// with the batch entered and the start not yet pressed.
int runPanelChild(const std::function<void(Line &)> &beforeStart)
{
    Line line;
    PanelService service(&line);
    if (!service.showAndStart())
        return 5;
    patient(line);
    if (!waitForDoserParameters(line))
        return 3;
    enterBatch(line, childBatch, childPortion, childMinutes);
    if (beforeStart)
        beforeStart(line);
    press(line, "startButton");
    if (!QTest::qWaitFor([&] { return line.controller()->currentLineState() == WORK_STATE; }, eventBoundMs))
        return 4;
    return QApplication::exec();
}

// Runs the test's own executable again with the argument that marks a child. Its output and errors
// go to one file, which log() can still read after the process is gone.
ChildPanel::ChildPanel()
{
    m_process.setProgram(QCoreApplication::applicationFilePath());
    m_process.setArguments({QString::fromLatin1(panelChildArgument)});
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.setStandardOutputFile(m_logs.filePath(QStringLiteral("panel.log")));
    m_process.start();
    m_process.waitForStarted();
}

bool ChildPanel::kill()
{
    ::kill(pid_t(m_process.processId()), SIGKILL);
    // QProcess reports death by a signal as CrashExit, so a child that ended by itself gives
    // false.
    return m_process.waitForFinished() && m_process.exitStatus() == QProcess::CrashExit;
}

// Returns the child's own exit code, or -1 when it outlasts the bound or dies of the signal
// instead of exiting.
int ChildPanel::terminate()
{
    ::kill(pid_t(m_process.processId()), SIGTERM);
    if (!m_process.waitForFinished(eventBoundMs) || m_process.exitStatus() != QProcess::NormalExit)
        return -1;
    return m_process.exitCode();
}

QString ChildPanel::log() const
{
    QFile file(m_logs.filePath(QStringLiteral("panel.log")));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    // The last 3000 bytes, not characters: Cyrillic letters take two each in UTF-8, and the cut
    // may split the first one.
    return QString::fromUtf8(file.readAll().right(3000));
}
