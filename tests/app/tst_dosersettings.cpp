// The doser's own settings as a batch meets them: changed on its keypad
// behind the panel's back (the simulator's "set") and read by the panel
// again, a value out of its range holds the batch, a running batch keeps
// what it started with, and a tolerance may not be above the portion.
#include "panelharness.h"

#include "lineeditembedded.h"
#include "simulatorprocess.h"
#include "w250.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

namespace {

constexpr char batchRowSql[] = "SELECT id FROM ButchInfoTable";

// The doser's parameter changed on its keypad, as the simulator confirms it.
bool setOnKeypad(SimulatorProcess &sim, const QString &key, const QString &value)
{
    return sim.command(QStringLiteral("set %1 %2").arg(key, value), key + QStringLiteral(" = "));
}

// The panel reads a parameter of the doser again, as its page would; true
// once the doser's answer to this very read is in.
bool readAgain(Line &line, quint8 code, quint8 param)
{
    auto answered = std::make_shared<std::optional<bool>>();
    if (!line.controller()->doserDevice(0)->readValue(code, param, 0, 0,
                                                      [answered](const DeviceAnswer &a) { *answered = a.answered; }))
        return false;
    return QTest::qWaitFor([&] { return answered->has_value(); }, eventBoundMs) && **answered;
}

int countOf(const LineTap &tap, const std::function<bool(const TappedRequest &)> &which)
{
    const QList<TappedRequest> requests = tap.requests();
    return int(std::count_if(requests.cbegin(), requests.cend(), which));
}

// Two more weight reads: a whole kernel pass began in between, which sends
// what the entries queued and shows the weights with the decimals now known.
bool passGoneBy(const LineTap &tap)
{
    const int reads = countOf(tap, isWeightRead);
    return QTest::qWaitFor([&] { return countOf(tap, isWeightRead) >= reads + 2; }, eventBoundMs);
}

// A zero-time timer fires at once on a GUI thread that is not held up.
bool guiAnswers()
{
    bool fired = false;
    QElapsedTimer clock;
    clock.start();
    QTimer::singleShot(0, qApp, [&] { fired = true; });
    return QTest::qWaitFor([&] { return fired; }, eventBoundMs) && clock.elapsed() < 2000;
}

// The notices an action brings the operator, once the first is in.
QStringList noticesAfter(Operator &operatorAnswers, const std::function<void()> &action)
{
    operatorAnswers.texts.clear();
    action();
    (void)QTest::qWaitFor([&] { return !operatorAnswers.texts.isEmpty(); }, eventBoundMs);
    return operatorAnswers.texts;
}

// The panel on the simulated doser, through a tap that sees its requests.
struct Panel
{
    TemporaryDataRoots roots;
    SimulatorProcess sim;
    std::unique_ptr<LineTap> tap;
    Operator operatorAnswers;
    std::unique_ptr<Line> line;

    explicit Panel(quint32 seed) : sim(QStringLiteral(W250SIM_PATH), seed) {}
    // Empty once the panel has read the doser's parameters; else what went wrong.
    QString start()
    {
        if (!sim.start())
            return sim.errorText();
        tap = std::make_unique<LineTap>(sim.linkPath());
        if (!tap->isValid())
            return QStringLiteral("no tap on ") + sim.linkPath();
        line = startPanel(tap->panelPath());
        return waitForDoserParameters(*line) ? QString() : logText(*line);
    }
    ~Panel()
    {
        line.reset();
        sim.stop();
    }
};

} // namespace

class TestDoserSettings : public QObject
{
    Q_OBJECT

private slots:
    void nonsenseDecimalsHoldTheBatch_data();
    void nonsenseDecimalsHoldTheBatch();
    void batchKeepsItsDecimals();
    void toleranceAbovePortionIsRefused_data();
    void toleranceAbovePortionIsRefused();
};

void TestDoserSettings::nonsenseDecimalsHoldTheBatch_data()
{
    QTest::addColumn<QString>("decimals");
    QTest::newRow("400") << QStringLiteral("400");
    QTest::newRow("2^31") << QStringLiteral("2147483648");
}

// Decimals out of 0..3 are no answer: the panel neither packs nor shows
// weights with them, says so once, and "пуск" waits for decimals it can use.
void TestDoserSettings::nonsenseDecimalsHoldTheBatch()
{
    QFETCH(QString, decimals);
    Panel panel(31);
    const QString failed = panel.start();
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    Line &line = *panel.line;
    enterBatch(line, QStringLiteral("100"), QStringLiteral("10"), QStringLiteral("30"));

    QVERIFY(setOnKeypad(panel.sim, QStringLiteral("64/0"), decimals));
    QVERIFY(readAgain(line, 64, 0));
    QVERIFY(passGoneBy(*panel.tap));
    QVERIFY(guiAnswers());
    const QString hopper = widget<LineEditEmbedded>(line, "weightInHopper_1")->text();
    QVERIFY2(hopper.size() <= 12, qPrintable(hopper.left(40)));
    QVERIFY2(logText(line).contains(QStringLiteral("недопустимое значение параметра 64/0 (знаков после запятой): ")
                                    + decimals),
             qPrintable(logText(line)));

    const QStringList refused = noticesAfter(panel.operatorAnswers, [&] { press(line, "startButton"); });
    QCOMPARE(refused, QStringList{QStringLiteral("дозатор 1: параметры дозатора ещё не прочитаны: знаков после запятой (64/0)")});
    QCOMPARE(line.controller()->currentLineState(), STOP_STATE);
    QVERIFY(storeRows(panel.roots, batchRowSql).isEmpty());
    QVERIFY(guiAnswers());

    QVERIFY(setOnKeypad(panel.sim, QStringLiteral("64/0"), QStringLiteral("3")));
    QVERIFY(readAgain(line, 64, 0));
    QVERIFY(line.controller()->doserDevice(0)->isWeightDecimalsKnown());
    panel.operatorAnswers.texts.clear();
    press(line, "startButton");
    QTRY_COMPARE(line.controller()->currentLineState(), WORK_STATE);
    QCOMPARE(panel.operatorAnswers.texts, QStringList());
    QCOMPARE(storeRows(panel.roots, batchRowSql).size(), 1);
    press(line, "stopButton");
}

// Decimals changed on the keypad while a batch is paused: the batch goes on
// with the decimals it started with, in the store as in its count.
void TestDoserSettings::batchKeepsItsDecimals()
{
    Panel panel(32);
    const QString failed = panel.start();
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    Line &line = *panel.line;
    enterBatch(line, QStringLiteral("1234.567"), QStringLiteral("10"), QStringLiteral("30"));
    press(line, "startButton");
    QTRY_COMPARE(line.controller()->currentLineState(), WORK_STATE);
    press(line, "stopButton");
    QCOMPARE(line.controller()->currentLineState(), PAUSE_STATE);
    const char *weightsSql = "SELECT taskWeight, doseWeight, haveDoneWeight FROM DoserInfoTable_1000";
    const QList<QStringList> started = storeRows(panel.roots, weightsSql);
    QCOMPARE(started.size(), 1);
    QCOMPARE(started[0].mid(0, 2), (QStringList{QStringLiteral("1234.567"), QStringLiteral("10.000")}));

    QVERIFY(setOnKeypad(panel.sim, QStringLiteral("64/0"), QStringLiteral("1")));
    QVERIFY(readAgain(line, 64, 0));
    QCOMPARE(line.controller()->doserDevice(0)->weightDecimals(), 1);
    press(line, "startButton");
    QTRY_COMPARE(line.controller()->currentLineState(), WORK_STATE);
    // A portion counted after the resume, at the batch's decimals.
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     const QList<QStringList> rows = storeRows(panel.roots, weightsSql);
                     return !rows.isEmpty() && rows[0][2].toDouble() > 0;
                 },
                 batchBoundMs),
             qPrintable(logText(line)));
    const QList<QStringList> resumed = storeRows(panel.roots, weightsSql);
    QCOMPARE(resumed[0].mid(0, 2), (QStringList{QStringLiteral("1234.567"), QStringLiteral("10.000")}));
    const QString done = resumed[0][2];
    QVERIFY2(done.indexOf(QLatin1Char('.')) == done.size() - 4, qPrintable(done));

    press(line, "stopButton");
    QCOMPARE(line.controller()->currentLineState(), PAUSE_STATE);
    // The screen shows what went into the batch as the record holds it.
    QTRY_COMPARE_WITH_TIMEOUT(widget<LineEditEmbedded>(line, "taskWeight_2")->text(),
                              storeRows(panel.roots, weightsSql).value(0).value(2), eventBoundMs);
    QVERIFY(setOnKeypad(panel.sim, QStringLiteral("64/0"), QStringLiteral("3")));
    QVERIFY(readAgain(line, 64, 0));
}

void TestDoserSettings::toleranceAbovePortionIsRefused_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("name");
    QTest::newRow("minus") << QStringLiteral("doseFaultMinus_1") << 34 << QStringLiteral("погрешность \"-\"");
    QTest::newRow("plus") << QStringLiteral("doseFaultPlus_1") << 33 << QStringLiteral("погрешность \"+\"");
}

// A tolerance is a portion's: one above it, typed here or held by the doser,
// is refused before anything goes to the doser or the store.
void TestDoserSettings::toleranceAbovePortionIsRefused()
{
    QFETCH(QString, field);
    QFETCH(int, code);
    QFETCH(QString, name);
    Panel panel(33);
    const QString failed = panel.start();
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    Line &line = *panel.line;
    enterBatch(line, QStringLiteral("100"), QStringLiteral("10"), QStringLiteral("30"));
    const QString expected = QStringLiteral("дозатор 1, ") + name
                             + QStringLiteral(": значение вне допустимого диапазона: от 0.001 до 10.000 (вес порции)");
    const auto toleranceWrite = [](const TappedRequest &r) { return r.write && (r.code == 33 || r.code == 34); };

    auto *edit = widget<LineEditEmbedded>(line, field.toLatin1().constData());
    QVERIFY(edit);
    const QString shown = edit->text();
    QCOMPARE(noticesAfter(panel.operatorAnswers, [&] { edit->enterText(QStringLiteral("40")); }), QStringList{expected});
    QCOMPARE(edit->text(), shown);
    QVERIFY(passGoneBy(*panel.tap));
    QCOMPARE(countOf(*panel.tap, toleranceWrite), 0);

    // The same tolerance set on the doser's keypad and read by the panel.
    const QString key = QStringLiteral("%1/0").arg(code);
    QVERIFY(setOnKeypad(panel.sim, key, QStringLiteral("40")));
    QVERIFY(readAgain(line, quint8(code), 0));
    QCOMPARE(noticesAfter(panel.operatorAnswers, [&] { press(line, "startButton"); }), QStringList{expected});
    QCOMPARE(line.controller()->currentLineState(), STOP_STATE);
    QVERIFY(storeRows(panel.roots, batchRowSql).isEmpty());
    QCOMPARE(countOf(*panel.tap, toleranceWrite), 0);
}

PANEL_TEST_MAIN(TestDoserSettings)

#include "tst_dosersettings.moc"
