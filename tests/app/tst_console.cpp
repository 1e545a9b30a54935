// The test console opened from the window and closed every way it can be,
// on a simulated doser: the window gets its line back as it had it.
#include "dialogclosing.h"
#include "kvel21link.h"
#include "kvel21testgui.h"
#include "line.h"
#include "lineeditembedded.h"
#include "simulatedline.h"
#include "temporarydataroots.h"
#include "w250.h"

#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

#include <memory>

#include <termios.h>

namespace {

// Bound that only keeps a broken run from hanging.
constexpr int eventBoundMs = 20000;
// The window gives a doser up after this many missed answers in a row.
constexpr int missedAnswerLimit = 2;

speed_t lineSpeed(int fd)
{
    termios t{};
    tcgetattr(fd, &t);
    return cfgetospeed(&t);
}

// The window's doser on its link: its answers, and its missed answers as
// the wire saw them.
struct DoserWatch
{
    explicit DoserWatch(W250 *doser)
    {
        QObject::connect(doser, &KVEL21Device::hasConnectionOkMes, &context, [this] { ++answered; });
        QObject::connect(doser, &KVEL21Device::hasConnectionErrorMes, &context, [this] { ++lost; });
        QObject::connect(doser->deviceLink(), &KVEL21Link::exchangeMonitored, &context,
                         [this](const KVEL21Exchange &e) {
                             if (quint32(e.results.size()) < e.expected)
                                 misses.append(e);
                         });
    }

    bool answersAgain()
    {
        const int before = answered;
        return QTest::qWaitFor([&] { return answered > before; }, eventBoundMs);
    }

    // Silences the doser until the window has given it up, then lets it
    // answer again. Returns the ms from the silence to the missed answer
    // that made the window give up, -1 when it never did.
    qint64 noticedSilence(SimulatedLine &line)
    {
        misses.clear();
        const int before = lost;
        const qint64 start = QDateTime::currentMSecsSinceEpoch();
        line.silent = true;
        const bool noticed = QTest::qWaitFor(
            [&] { return lost > before && misses.size() >= missedAnswerLimit; }, eventBoundMs);
        line.silent = false;
        return noticed ? misses.at(missedAnswerLimit - 1).finishedAt - start : -1;
    }

    QObject context;
    int answered = 0;
    int lost = 0;
    QList<KVEL21Exchange> misses;
};

} // namespace

class TestConsole : public QObject
{
    Q_OBJECT

private slots:
    void closingGivesTheLineBack_data();
    void closingGivesTheLineBack();
};

void TestConsole::closingGivesTheLineBack_data()
{
    QTest::addColumn<int>("way");
    QTest::addColumn<int>("timeout"); // the console's reply time-out, ms

    const struct
    {
        const char *name;
        DialogClosing way;
    } ways[] = {{"button", DialogClosing::ByButton},
                {"Escape", DialogClosing::ByEscape},
                {"window close", DialogClosing::ByWindowClose},
                {"reject", DialogClosing::ByReject}};
    for (const auto &w : ways)
        for (int timeout : {5, 500})
            QTest::addRow("%s, %d ms", w.name, timeout) << int(w.way) << timeout;
}

void TestConsole::closingGivesTheLineBack()
{
    QFETCH(int, way);
    QFETCH(int, timeout);

    TemporaryDataRoots roots;
    QVERIFY(roots.isValid());
    SimulatedLine line;
    // The window opens the line's port itself.
    line.port.close();
    qputenv("BATCHPANEL_COM1", line.pty.slavePath().toUtf8());
    Line window;
    window.InitSystem();
    W250 *doser = window.controller()->doserDevice(0);
    QVERIFY(doser);
    DoserWatch watch(doser);
    QVERIFY(watch.answersAgain());

    KVEL21Link *link = doser->deviceLink();
    const int gate = link->sendGateTimeout();
    const int readTimeout = gate / 2;
    const speed_t speed = lineSpeed(line.pty.slaveFd());
    const qint64 before = watch.noticedSilence(line);
    QVERIFY(before >= 0);
    QVERIFY(watch.answersAgain());

    window.findChild<QPushButton *>(QStringLiteral("notisLabel"))->click();
    auto *console = qobject_cast<kvel21testgui *>(QApplication::activeModalWidget());
    QVERIFY(console);
    QVERIFY(!doser->isActive());
    console->findChild<QComboBox *>(QStringLiteral("comPortRatecomboBox"))->setCurrentText(QStringLiteral("9600"));
    console->findChild<QSpinBox *>(QStringLiteral("comPortWaitSpinBox"))->setValue(timeout);
    QCOMPARE(console->link(), link); // one link for the port
    QTRY_COMPARE(int(link->sendGateTimeout()), 2 * timeout); // once the worker has made the setting
    // The window takes the line back on this signal (its own settings are
    // queued to the link by then); the console's request must have completed.
    int released = 0;
    bool answeredAtRelease = false;
    QObject releaseSeen; // ends the connection before the two above go
    connect(console, &kvel21testgui::lineReleased, &releaseSeen, [&] {
        ++released;
        answeredAtRelease = console->findChild<QWidget *>(QStringLiteral("badSignalLabel"))->isVisibleTo(console);
    });

    // Closed while the console may still wait for an answer that never comes.
    line.silent = true;
    console->findChild<LineEditEmbedded *>(QStringLiteral("addresLineEdit_1"))->enterText(QStringLiteral("1"));
    const qsizetype asked = line.requests().size();
    console->findChild<QPushButton *>(QStringLiteral("sendCommandButton"))->click();
    QVERIFY(QTest::qWaitFor([&] { return line.requests().size() > asked; }, eventBoundMs));
    closeDialog(*console, DialogClosing(way), "closePushButton");
    line.silent = false;
    QVERIFY(!console->isVisible());
    QVERIFY(QTest::qWaitFor([&] { return doser->isActive(); }, eventBoundMs));
    // The port was not the window's again while the console's request was on it.
    QCOMPARE(released, 1);
    QVERIFY(answeredAtRelease); // its no-answer was shown
    QCOMPARE(int(link->sendGateTimeout()), gate);
    QCOMPARE(lineSpeed(line.pty.slaveFd()), speed);

    // Polled by the window again; a silence is noticed as before.
    QVERIFY(watch.answersAgain());
    const qint64 after = watch.noticedSilence(line);
    QVERIFY(after >= 0);
    for (const KVEL21Exchange &miss : std::as_const(watch.misses))
        QVERIFY2(miss.finishedAt - miss.sentAt >= readTimeout, qPrintable(QString::number(miss.finishedAt - miss.sentAt)));
    // A busy machine may stretch a silence; the console's 500 ms left on the
    // line would take a second for the two missed answers alone.
    QVERIFY2(after <= 2 * before + KVEL21Link::quietLineLimit * readTimeout,
             qPrintable(QStringLiteral("%1 ms, before %2 ms").arg(after).arg(before)));
}

QTEST_MAIN(TestConsole)
#include "tst_console.moc"
