/*
 * Captures standard error while logLine() writes to it, then compares the bytes with an exact
 * expected sequence. QString text must come out as UTF-8, byte arrays and literals unchanged, and
 * a line ends at its first NUL. The last test has two threads write at once and rebuilds the lines
 * expected from each, so a split, lost or reordered one fails.
 */
#include "stderrcapture.h"
#include "tracelog.h"

#include <QByteArrayList>
#include <QTest>

#include <atomic>
#include <thread>

namespace {

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// One thread's line: long enough that a write split anywhere would show.
QByteArray threadLine(char thread, int n)
{
    // The prefix "поток " is 11 bytes in UTF-8, five letters of two bytes and a space, so the
    // thread's letter sits at index 11. For n = 7 the line has 4016 bytes.
    return QByteArray("поток ") + thread + ' ' + QByteArray::number(n) + ": " + QByteArray(3000, thread)
        + QString(500, QChar(u'ж')).toUtf8();
}

} // namespace

class TstTraceLog : public QObject
{
    Q_OBJECT

private slots:
    void cyrillicLineIsWrittenByteForByte();
    void bytesAndLiteralsAreWrittenAsTheyAre();
    void lineEndsAtItsFirstNul();
    void emptyLineWritesNothing();
    void linesFromTwoThreadsStayWhole();
};

void TstTraceLog::cyrillicLineIsWrittenByteForByte()
{
    StderrCapture capture;
    logLine(QStringLiteral("\nвес партии: Дозатор\n"));
    // "\n", "вес партии: Дозатор" in UTF-8, "\n".
    QCOMPARE(capture.take(), hex("0a d0b2d0b5d181 20 d0bfd0b0d180d182d0b8d0b8 3a20 d094d0bed0b7d0b0d182d0bed180 0a"));
}

void TstTraceLog::bytesAndLiteralsAreWrittenAsTheyAre()
{
    StderrCapture capture;
    logLine("\n ~SerialPort() begin");
    logLine(QByteArray("команда ") + QByteArray::number(17) + " не поддерживается\n");
    logLine(QByteArray("\xff\xfe raw"));
    QCOMPARE(capture.take(), QByteArray("\n ~SerialPort() begin")
                                 + hex("d0bad0bed0bcd0b0d0bdd0b4d0b0 20 3137 20 d0bdd0b5 20"
                                       "d0bfd0bed0b4d0b4d0b5d180d0b6d0b8d0b2d0b0d0b5d182d181d18f 0a")
                                 + QByteArray("\xff\xfe raw"));
}

void TstTraceLog::lineEndsAtItsFirstNul()
{
    StderrCapture capture;
    logLine(QStringLiteral("до") + QChar(u'\0') + QStringLiteral("после\n"));
    // The length is given because the array would otherwise stop at the NUL itself. What follows
    // the NUL is lost, the newline too, so the two results join as "доa".
    logLine(QByteArray("a\0b\n", 4));
    QCOMPARE(capture.take(), hex("d0b4d0be") + QByteArray("a"));
}

void TstTraceLog::emptyLineWritesNothing()
{
    StderrCapture capture;
    logLine(QString());
    logLine(QByteArray());
    logLine("");
    QCOMPARE(capture.take(), QByteArray());
}

void TstTraceLog::linesFromTwoThreadsStayWhole()
{
    const int perThread = 400;
    std::atomic<int> ready{0};
    auto writer = [&](char thread) {
        ++ready;
        while (ready.load() < 2)
            std::this_thread::yield();
        for (int n = 0; n < perThread; ++n)
            logLine(QString::fromUtf8("\n" + threadLine(thread, n)));
    };

    StderrCapture capture;
    std::thread a(writer, 'A');
    std::thread b(writer, 'B');
    a.join();
    b.join();
    const QByteArray written = capture.take();

    // Each line starts with its newline, so the split gives one empty piece and then 800 lines.
    QByteArrayList lines = written.split('\n');
    QVERIFY(!lines.isEmpty());
    QCOMPARE(lines.takeFirst(), QByteArray());
    QCOMPARE(lines.size(), 2 * perThread);
    int next[2] = {0, 0};
    bool switched = false;
    char previous = 0;
    for (const QByteArray &line : std::as_const(lines)) {
        const char thread = line.size() > 11 ? line.at(11) : '?'; // after "поток "
        QVERIFY2(thread == 'A' || thread == 'B', line.left(40).constData());
        int &n = next[thread - 'A'];
        // next holds the number due from each thread, so this comparison checks order as well as
        // content.
        QCOMPARE(line, threadLine(thread, n));
        ++n;
        switched = switched || (previous && previous != thread);
        previous = thread;
    }
    QCOMPARE(next[0], perThread);
    QCOMPARE(next[1], perThread);
    // Overlap is up to the scheduler, so its absence is reported and not failed.
    if (!switched)
        qInfo("the two threads did not overlap this time");
}

QTEST_GUILESS_MAIN(TstTraceLog)
#include "tst_tracelog.moc"
