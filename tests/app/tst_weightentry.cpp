// A weight typed on the panel and the data bytes it goes out as, by both ways
// the operator types one: on the main screen, and in the dose field (32/0) of
// the doser's page. The same text writes the same bytes either way: the
// decimal value rounded half away from zero at the doser's 3 decimals.
#include "panelharness.h"

#include "kvel21packet.h"
#include "lineeditembedded.h"
#include "simulatorprocess.h"
#include "w250.h"
#include "w250page.h"

#include <QApplication>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTest>

#include <optional>

namespace {

// The data bytes of the last write of code/0 from index `from` on, as sent.
std::optional<QByteArray> writtenData(const LineTap &tap, int code, qsizetype from)
{
    const QList<TappedRequest> requests = tap.requests();
    for (qsizetype i = requests.size() - 1; i >= from; --i) {
        const TappedRequest &r = requests.at(i);
        if (!r.write || r.code != code || r.param != 0)
            continue;
        KVEL21DataPacket packet;
        if (packet.decodeFrame(reinterpret_cast<const quint8 *>(r.frame.constData()), int(r.frame.size()))
            != KVEL21FrameSize)
            return QByteArray("undecodable");
        return QByteArray(reinterpret_cast<const char *>(&packet.data0), 4).toHex(' ');
    }
    return std::nullopt;
}

} // namespace

class TestWeightEntry : public QObject
{
    Q_OBJECT

private slots:
    void typedAndSent_data();
    void typedAndSent();
};

void TestWeightEntry::typedAndSent_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QByteArray>("data"); // data0..data3; empty: refused, nothing sent
    QTest::newRow("0.0215") << "0.0215" << QByteArray("16 00 00 03");
    QTest::newRow("0.0055") << "0.0055" << QByteArray("06 00 00 03");
    QTest::newRow("0.0015") << "0.0015" << QByteArray("02 00 00 03");
    QTest::newRow("0.5005") << "0.5005" << QByteArray("f5 01 00 03");
    QTest::newRow("1.2345") << "1.2345" << QByteArray("d3 04 00 03");
    QTest::newRow("49.9994") << "49.9994" << QByteArray("4f c3 00 03");
    QTest::newRow("white space") << "  5 " << QByteArray("88 13 00 03");
    QTest::newRow("exponent") << "1e1" << QByteArray("10 27 00 03");
    QTest::newRow("rounds to 0") << "0.0004" << QByteArray();
    QTest::newRow("empty") << "" << QByteArray();
    QTest::newRow("not a number") << "abc" << QByteArray();
}

void TestWeightEntry::typedAndSent()
{
    QFETCH(QString, typed);
    QFETCH(QByteArray, data);

    TemporaryDataRoots roots;
    SimulatorProcess sim(QStringLiteral(W250SIM_PATH), 51);
    QVERIFY2(sim.start(), qPrintable(sim.errorText()));
    // The least tolerances: a batch within its tolerance of nothing is done before a portion is ordered.
    QVERIFY(sim.command(QStringLiteral("set 33/0 0.001"), QStringLiteral("33/0 = 0.001")));
    QVERIFY(sim.command(QStringLiteral("set 34/0 0.001"), QStringLiteral("34/0 = 0.001")));
    LineTap tap(sim.linkPath());
    QVERIFY(tap.isValid());
    Operator operatorAnswers;
    auto line = startPanel(tap.panelPath());
    QVERIFY2(waitForDoserParameters(*line), qPrintable(logText(*line)));
    W250 *doser = line->controller()->doserDevice(0);
    QCOMPARE(doser->weightDecimals(), 3);

    // The doser's page: its dose field writes 32/0 at once, or refuses the entry
    // before anything is packed.
    auto *dose = line->doser(0)->findChild<LineEditEmbedded *>(QStringLiteral("command2000"));
    QVERIFY(dose);
    QSignalSpy refused(doser, &KVEL21Device::valueRefusedMes);
    qsizetype from = tap.requests().size();
    dose->enterText(typed);
    QVERIFY(QTest::qWaitFor([&] { return writtenData(tap, 32, from) || !refused.isEmpty(); }, eventBoundMs));
    const QByteArray onThePage = writtenData(tap, 32, from).value_or(QByteArray());
    if (auto *box = line->doser(0)->findChild<QMessageBox *>(QStringLiteral("refusedValueBox")))
        box->close();

    // The main screen: a batch of the typed weight, ordered (37/0) as one portion.
    // The line splits a batch into trunc(batch / portion) + 1 equal portions,
    // so the portion is a step more than the batch; a phase lasts the batch
    // time over twice batch / portion, so that is short too.
    operatorAnswers.texts.clear();
    line->W250ComponentChanged(1, component);
    widget<LineEditEmbedded>(*line, "taskWeight_1")->enterText(typed);
    // A refused entry's notice is on screen once the event loop has shown it.
    if (data.isEmpty())
        QVERIFY(QTest::qWaitFor([&] { return !operatorAnswers.texts.isEmpty(); }, eventBoundMs));
    const QStringList notices = operatorAnswers.texts;
    const double batch = line->controller()->doserInfo(0).taskWeight;
    widget<LineEditEmbedded>(*line, "doseWeight_2")->enterText(QString::number(batch + 0.001, 'f', 3));
    line->TotalWorkTimeEntered(QStringLiteral("0.01"));
    from = tap.requests().size();
    press(*line, "startButton");
    // A start refused is refused at once; a batch started orders its portion.
    if (!data.isEmpty())
        QVERIFY2(QTest::qWaitFor([&] { return writtenData(tap, 37, from).has_value(); }, eventBoundMs),
                 qPrintable(logText(*line)));
    const QByteArray onTheMainScreen = writtenData(tap, 37, from).value_or(QByteArray());

    QCOMPARE("page: " + onThePage + ", main screen: " + onTheMainScreen, "page: " + data + ", main screen: " + data);
    if (data.isEmpty()) {
        // Refused where it was typed; the start finds no batch weight.
        QCOMPARE(refused.size(), 1);
        QCOMPARE(notices.size(), 1);
        QVERIFY2(notices.first().startsWith(QStringLiteral("дозатор 1, вес партии: значение вне")),
                 qPrintable(notices.first()));
        QTRY_COMPARE(operatorAnswers.texts.size(), 2);
        QCOMPARE(operatorAnswers.texts.last(), incompleteText);
        QCOMPARE(line->controller()->currentLineState(), STOP_STATE);
    } else {
        QVERIFY(notices.isEmpty());
    }
    line.reset();
    QVERIFY2(sim.stop(), qPrintable(sim.errorText()));
}

PANEL_TEST_MAIN(TestWeightEntry)

#include "tst_weightentry.moc"
