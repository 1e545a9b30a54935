// Resuming a batch from a store that lacks what a batch needs, on a port
// where no doser answers.
#include "boxanswerer.h"
#include "database.h"
#include "datapaths.h"
#include "kvel21link.h"
#include "line.h"
#include "lineeditembedded.h"
#include "ptypair.h"
#include "temporarydataroots.h"
#include "w250.h"

#include <QApplication>
#include <QTextBrowser>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTextBrowser>

#include <memory>

#include <termios.h>
#include <unistd.h>

namespace {


// An unfinished batch 1 as the line controller leaves it.
void writeUnfinishedBatch(const QString &taskWeight, const QString &doseWeight, bool withLineRow)
{
    // Opens the store where the window will look for it, so this has to run before start(). The
    // local object closes its connection on return, before the window opens its own.
    Database db((dataDirectory(QStringLiteral("miscdb")) + QStringLiteral("data.db")).toUtf8());
    // The NULL id lets SQLite number the batch itself. In an empty table that gives 1, which is
    // the idButch the two inserts below write by hand. On a store that already held batches those
    // rows would belong to a different one.
    const QList<QByteArray> statements = {
        "CREATE TABLE IF NOT EXISTS ButchInfoTable (id INTEGER PRIMARY KEY, startDate TEXT, startTime TEXT, endDate "
        "TEXT, endTime TEXT);",
        "CREATE TABLE IF NOT EXISTS LineInfoTable (idButch INTEGER, totalWorkTime TEXT);",
        "CREATE TABLE IF NOT EXISTS DoserInfoTable_1000 (idButch INTEGER, doserId TEXT, productName TEXT, taskWeight "
        "TEXT, doseWeight TEXT, haveDoneWeight TEXT, butchFinished TEXT, weightInHopperState TEXT);",
        "INSERT INTO ButchInfoTable (id, startDate, startTime, endDate, endTime) VALUES (NULL, \"2026.12.13\", "
        "\"08:00\", \"\", \"\");",
    };
    // A failing QCOMPARE returns from this helper only; the calling test is marked as failed but
    // carries on with a half-filled store.
    for (const QByteArray &sql : statements)
        QCOMPARE(db.query(sql), 0);
    if (withLineRow)
        QCOMPARE(db.query("INSERT INTO LineInfoTable (idButch, totalWorkTime) VALUES (1, \"12\");"), 0);
    // The values are bound in column order: batch 1, doser 1, product, batch weight, portion
    // weight, 4 already done, batch not finished, hopper state 0. The 4 is what restoredBatch
    // expects back as haveDoneWeight.
    QCOMPARE(db.query("INSERT INTO DoserInfoTable_1000 VALUES (?, ?, ?, ?, ?, ?, ?, ?);",
                      {"1", "1", "мука", taskWeight.toUtf8(), doseWeight.toUtf8(), "4", "0", "0"}),
             0);
}

} // namespace

// Drives a real Line window over a pseudo-terminal and temporary data folders. init() prepares
// only the surroundings, so a test can first write a store or change the environment and then
// bring the window up, in most cases with start(). What the window says is read back from the
// answerer's texts and from its error log.
class TestLineHistory : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void restoredBatch_data();
    void restoredBatch();
    void doserPageIsBuiltVisible();
    void testConsoleKeepsThePortSettings();
    void portThatCannotServe_data();
    void portThatCannotServe();
    void damagedStoreIsKeptAside();
    void storeThatCannotBeMade_data();
    void storeThatCannotBeMade();

private:
    // Everything the window should find, such as the store, the port path and the data folders,
    // must be in place before this call. The answerer comes first so that it is there for messages
    // raised while InitSystem runs.
    void start()
    {
        answerer = std::make_unique<BoxAnswerer>(QStringLiteral("возобновить работу"));
        window = std::make_unique<Line>();
        window->InitSystem();
    }

    // Declared in order of creation, so even without cleanup() the members would be destroyed in
    // reverse: window first, folders last.
    std::unique_ptr<TemporaryDataRoots> roots;
    std::unique_ptr<PtyPair> pty;
    std::unique_ptr<BoxAnswerer> answerer;
    std::unique_ptr<Line> window;
};

void TestLineHistory::init()
{
    roots = std::make_unique<TemporaryDataRoots>();
    pty = std::make_unique<PtyPair>();
    // Points COM1 at the slave end of the pair. portThatCannotServe sets the variable again before
    // start(), which works because no window exists yet.
    qputenv("BATCHPANEL_COM1", pty->slavePath().toUtf8());
}

void TestLineHistory::cleanup()
{
    // The window goes first, while the port and the folders it uses still exist. The explicit
    // resets also keep one test's window from living on into the next init().
    window.reset();
    answerer.reset();
    pty.reset();
    roots.reset();
}

void TestLineHistory::restoredBatch_data()
{
    QTest::addColumn<QString>("taskWeight");
    QTest::addColumn<QString>("doseWeight");
    QTest::addColumn<bool>("withLineRow");
    // Whether the batch may go back to work after it was restored. A zero weight prevents that,
    // while a missing line row does not, since the batch time then comes from the window.
    QTest::addColumn<bool>("runs");
    QTest::newRow("complete") << "25" << "5" << true << true;
    QTest::newRow("portion weight 0") << "25" << "0" << true << false;
    QTest::newRow("batch weight 0") << "0" << "5" << true << false;
    QTest::newRow("no line row") << "25" << "5" << false << true;
}

void TestLineHistory::restoredBatch()
{
    QFETCH(QString, taskWeight);
    QFETCH(QString, doseWeight);
    QFETCH(bool, withLineRow);
    QFETCH(bool, runs);
    writeUnfinishedBatch(taskWeight, doseWeight, withLineRow);
    start();
    // The macro keeps the event loop turning while it waits, so a question raised after InitSystem
    // has returned is still caught.
    QTRY_VERIFY(!answerer->texts.isEmpty());
    QVERIFY2(answerer->texts.first().startsWith(QStringLiteral("последнее задание не завершено\nзадание № 1: ")),
             qPrintable(answerer->texts.first()));
    // Agreeing to resume does not start the batch: it is restored paused, with its number and the
    // weight already done. Work is asked for separately below.
    QTRY_COMPARE(window->controller()->currentLineState(), PAUSE_STATE);
    QCOMPARE(window->controller()->currentTask(), QStringLiteral("1"));
    QCOMPARE(window->controller()->doserInfo(0).haveDoneWeight, 4.0);
    auto *minutes = window->findChild<LineEditEmbedded *>(QStringLiteral("totalWorkTime"));
    // Without its line row the batch keeps the batch time the window had.
    QCOMPARE(minutes->text(), withLineRow ? QStringLiteral("12") : QStringLiteral("30"));

    // Asks for the same batch again, this time to run. The weights are judged at this step, not
    // when the batch was restored as paused.
    window->controller()->RestoreTask(QStringLiteral("1"), WORK_STATE);
    const auto *browser = window->findChild<QTextBrowser *>(QStringLiteral("errorTextBrowser"));
    const QString refusal = QStringLiteral("вес партии и вес порции должны быть больше 0");
    // The refusal has to be awaited first. The line is already in PAUSE_STATE, so the state check
    // below would pass at once for a refused batch, before anything had been decided.
    if (!runs)
        QTRY_VERIFY(browser->toPlainText().contains(refusal));
    QTRY_COMPARE(window->controller()->currentLineState(), runs ? WORK_STATE : PAUSE_STATE);
    QCOMPARE(browser->toPlainText().contains(refusal), !runs);
    // The phase must follow from the restored figures: phaseDurationFor(12, 25, 5) for the
    // complete batch and phaseDurationFor(30, 25, 5) for the one without a line row. The refused
    // rows have a zero weight and are left out.
    if (runs)
        QCOMPARE(window->controller()->doserInfo(0).phaseDuration,
                 LineController::phaseDurationFor(withLineRow ? 12 : 30, taskWeight.toDouble(), doseWeight.toDouble()));
}

// The doser's screen is made after the window is on screen: it must not stay hidden.
void TestLineHistory::doserPageIsBuiltVisible()
{
    // start() is not used here because the window has to be shown and its tab switched between
    // construction and InitSystem.
    answerer = std::make_unique<BoxAnswerer>(QStringLiteral("возобновить работу"));
    window = std::make_unique<Line>();
    window->show();
    // The operator is already on the doser page when the doser is made.
    window->findChild<QTabWidget *>(QStringLiteral("lineTabWidget"))->setCurrentIndex(1);
    window->InitSystem();
    // Checked on its own so that a doser that was not made fails the test here and does not crash
    // the next line through a null pointer.
    QVERIFY(window->doser(0));
    QVERIFY(window->doser(0)->isVisible());
    QVERIFY(window->controller()->doserDevice(0)->isPageShown());
}

namespace {

// Line settings belong to the terminal and not to one descriptor, so the test's own descriptor
// shows the speed the application has set. If tcgetattr fails, the zeroed structure reads as B0,
// which matches neither speed the test expects.
speed_t lineSpeed(int fd)
{
    termios t{};
    tcgetattr(fd, &t);
    return cfgetospeed(&t);
}

} // namespace

// The console may set the line to anything; the devices get their own settings back.
void TestLineHistory::testConsoleKeepsThePortSettings()
{
    start();
    // The gate is twice the wait time: 2 x 70 = 140 here, and 2 x 200 = 400 once the console has
    // set its own wait. Waiting for 140 also makes sure the port is configured before its speed is
    // read.
    QTRY_COMPARE(int(window->controller()->doserDevice(0)->deviceLink()->sendGateTimeout()), 140); // the console's 70 ms
    QCOMPARE(lineSpeed(pty->slaveFd()), speed_t(B115200));

    // click() returns with the console still open, so the test can go on and operate it. The
    // dialog is then found as the active modal widget and recognised by its class name.
    window->findChild<QPushButton *>(QStringLiteral("notisLabel"))->click();
    auto *console = qobject_cast<QDialog *>(QApplication::activeModalWidget());
    QVERIFY(console && console->inherits("kvel21testgui"));
    // The doser stands still while the console has the line, and must become active again after
    // closing.
    QVERIFY(!window->controller()->doserDevice(0)->isActive());
    // The rate is changed before the wait time. The test waits only for the gate to reach 400 and
    // then reads the speed directly, so swapping these two lines could let it read the speed too
    // early.
    console->findChild<QComboBox *>(QStringLiteral("comPortRatecomboBox"))->setCurrentText(QStringLiteral("9600"));
    console->findChild<QSpinBox *>(QStringLiteral("comPortWaitSpinBox"))->setValue(200);
    // Settings are made by the port's worker, the outcome comes later.
    QTRY_COMPARE(int(window->controller()->doserDevice(0)->deviceLink()->sendGateTimeout()), 400);
    QCOMPARE(lineSpeed(pty->slaveFd()), speed_t(B9600));

    console->findChild<QPushButton *>(QStringLiteral("closePushButton"))->click();
    QVERIFY(!console->isVisible());
    // The doser turns active some time after the console is closed. Its speed is read only then,
    // and must be 115200 again although the console left the line at 9600.
    QTRY_VERIFY(window->controller()->doserDevice(0)->isActive());
    QCOMPARE(lineSpeed(pty->slaveFd()), speed_t(B115200));
}

void TestLineHistory::portThatCannotServe_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("reason");
    // Three different ways to fail, each with its own reason: nothing at the path, something that
    // is no device file, and a device that opens but has no terminal settings.
    QTest::newRow("missing") << "/nonexistent/ttyUSB0" << "устройство не найдено";
    QTest::newRow("a directory") << "/tmp" << "это каталог, а не последовательный порт";
    QTest::newRow("not a terminal") << "/dev/null" << "это не последовательный порт";
}

// The window says why and stays, without devices.
void TestLineHistory::portThatCannotServe()
{
    QFETCH(QString, path);
    QFETCH(QString, reason);
    // Replaces the pseudo-terminal path set by init(); it has to happen before start(), where the
    // port is opened.
    qputenv("BATCHPANEL_COM1", path.toUtf8());
    start();
    // Compares the whole list, so a second message or a repeated one fails the test as well.
    QTRY_COMPARE(answerer->texts, QStringList{QStringLiteral("Ошибка инициализации COM порта")});
    const QString log = window->findChild<QTextBrowser *>(QStringLiteral("errorTextBrowser"))->toPlainText();
    // The log carries the detail that the message box leaves out, for example "COM1 (/dev/null):
    // это не последовательный порт".
    QVERIFY2(log.contains(QStringLiteral("COM1 (") + path + QStringLiteral("): ") + reason), qPrintable(log));
    QVERIFY(!window->doser(0));
}

void TestLineHistory::damagedStoreIsKeptAside()
{
    const QString dir = dataDirectory(QStringLiteral("miscdb"));
    // 40 bytes repeated 200 times make 8000 bytes that do not begin with the SQLite header, so the
    // file cannot be taken for an empty or a short database.
    const QByteArray garbage = QByteArray("not a database, a power cut's leftovers ").repeated(200);
    {
        // The inner block closes the file, so all bytes are on disk before the window opens the
        // store.
        QFile file(dir + QStringLiteral("data.db"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(garbage);
    }
    start();
    QTRY_COMPARE(answerer->texts.size(), 1);
    QVERIFY(answerer->texts.first().startsWith(QStringLiteral("Файл истории партий повреждён и сохранён как data.db.damaged-")));
    // The end of the name is not known in advance, so the file is looked up by pattern. Exactly
    // one match is required, and its content must equal the damaged file byte for byte.
    const QStringList aside = QDir(dir).entryList({QStringLiteral("data.db.damaged-*")});
    QCOMPARE(aside.size(), 1);
    QFile kept(dir + aside.first());
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), garbage);
    // A new store took its place and the line runs on it.
    Database fresh((dir + QStringLiteral("data.db")).toUtf8());
    // Only the result code is compared, not the number of rows: 0 means the statement ran, so the
    // table exists in the new store.
    QCOMPARE(fresh.query("SELECT count(*) FROM ButchInfoTable;"), 0);
    QCOMPARE(window->controller()->currentLineState(), STOP_STATE);
}

void TestLineHistory::storeThatCannotBeMade_data()
{
    // Read only when withoutFallback is false, since the test looks at that flag first.
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<bool>("withoutFallback");
    QTest::newRow("roots cannot be created") << false << false;
    QTest::newRow("roots are read-only") << true << false;
    // The kiosk: a data root it cannot write is an error, never a new store elsewhere.
    QTest::newRow("root cannot be created, no fallback") << false << true;
}

void TestLineHistory::storeThatCannotBeMade()
{
    QFETCH(bool, readOnly);
    QFETCH(bool, withoutFallback);
    if (withoutFallback) {
        roots->blockDataDir();
        qputenv("BATCHPANEL_FALLBACK_DIR", "none");
    } else if (readOnly) {
        // Root writes anywhere a mode allows nobody to; sysfs refuses even root.
        QString folder = QStringLiteral("/sys/kernel");
        if (geteuid() != 0) {
            folder = roots->fallbackDir() + QStringLiteral("/read-only");
            QVERIFY(QDir().mkpath(folder));
            // The owner may read and enter the folder but not create anything in it, so the
            // store's subfolder cannot be made there.
            QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
        } else if (!QFileInfo(folder).isDir()) {
            QSKIP("no folder here that root cannot write to");
        }
        // Both roots point at the same unwritable folder, so falling back does not help either.
        qputenv("BATCHPANEL_DATA_DIR", folder.toLocal8Bit());
        qputenv("BATCHPANEL_FALLBACK_DIR", folder.toLocal8Bit());
    } else {
        roots->blockDataDir();
        // A folder cannot be created below a plain file, whoever asks, so this case works for root
        // too. Opening the file is what creates it.
        const QString file = roots->fallbackDir() + QStringLiteral("/not-a-folder");
        QFile plain(file);
        QVERIFY(plain.open(QIODevice::WriteOnly));
        qputenv("BATCHPANEL_FALLBACK_DIR", (file + QStringLiteral("/root")).toLocal8Bit());
    }
    start();
    // Looks for the message among the others and does not compare the whole list, so further boxes
    // do not matter here.
    QTRY_VERIFY(answerer->texts.contains(QStringLiteral("Ошибка инициализации базы данных истории веса")));
    // A missing history store does not keep the dosers from being made, unlike a port that cannot
    // serve.
    QVERIFY(window->doser(0));
    if (withoutFallback) {
        // Nothing may have been written to the fallback folder, and the log must name the store
        // path under the configured root.
        QVERIFY(QDir(roots->fallbackDir()).isEmpty());
        const QString log = window->findChild<QTextBrowser *>(QStringLiteral("errorTextBrowser"))->toPlainText();
        QVERIFY2(log.contains(qEnvironmentVariable("BATCHPANEL_DATA_DIR") + QStringLiteral("/miscdb/data.db")), qPrintable(log));
    }
}

QTEST_MAIN(TestLineHistory)
#include "tst_linehistory.moc"
