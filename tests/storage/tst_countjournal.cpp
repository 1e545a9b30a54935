/*
 * Drives a CountJournal through real files and checks what a later read, or a second journal on
 * the same path, gets back. Each test function starts on a new path from init(), writes through
 * the journal, in some cases damages the bytes behind its back with overwrite(), and then compares
 * what read() returns. Two functions need a file system of their own: in the parent process they
 * hand over to runInTmpfs(), which starts this same program for that one function, and the
 * environment variable tells the child to run the real body.
 */
#include "countjournal.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <unistd.h>

namespace {

// Set in the child that runs one test function again inside a tmpfs of its own.
const char tmpfsVariable[] = "TST_COUNTJOURNAL_TMPFS";

// An unreadable file gives the same empty array as an empty one. Callers search the result for
// bytes they expect, so either case fails their check.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// ReadWrite keeps the rest of the file, where WriteOnly alone would truncate it. The QFile closes
// on return, so the new bytes are in place before the caller reads again.
bool overwrite(const QString &path, qint64 at, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::ReadWrite) && file.seek(at) && file.write(bytes) == bytes.size();
}

} // namespace

// The fixture object lives for the whole run, so its folder is shared by the test functions and
// only the file name separates them.
class TestCountJournal : public QObject
{
    Q_OBJECT

private:
    // Removed with everything in it when the test object is destroyed.
    QTemporaryDir dir;
    QString path;
    // Counts up before each test function and each data row, so a row never opens the file an
    // earlier row damaged.
    int fileNumber = 0;

    // Runs the current test function again in a child under its own mount
    // namespace, a tmpfs mounted with these options at the folder it is given.
    void runInTmpfs(const QString &options)
    {
        const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
        // QSKIP and QVERIFY return from this helper only, which is why callers return its result
        // at once instead of going on to the real body.
        if (unshare.isEmpty())
            QSKIP("no unshare: a tmpfs of the test's own needs a private mount namespace");
        // Declared before the child process so that it is destroyed after it: a child that
        // outlives the wait is killed before its mount folder is removed.
        QTemporaryDir mountPoint;
        QVERIFY(mountPoint.isValid());
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(tmpfsVariable), mountPoint.path());
        child.setProcessEnvironment(env);
        // The word after the script becomes $0, so options, folder, program and function name
        // arrive as $1 to $4. The mount exists only in the child's namespace and goes away with
        // it. exec replaces the shell, so the exit code read below is the test program's own.
        child.start(unshare, {QStringLiteral("-rm"), QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                              QStringLiteral("mount -t tmpfs -o \"$1\" tmpfs \"$2\" || exit 77; echo mounted; "
                                             "exec \"$3\" \"$4\""),
                              QStringLiteral("sh"), options, mountPoint.path(),
                              QCoreApplication::applicationFilePath(),
                              QString::fromLatin1(QTest::currentTestFunction())});
        QVERIFY(child.waitForFinished(60000));
        const QByteArray out = child.readAllStandardOutput();
        const QByteArray err = child.readAllStandardError();
        // The marker separates a refused mount from a failed test: without it the setup never
        // finished and the test is skipped, with it a nonzero exit code counts as a failure.
        if (!out.startsWith("mounted\n"))
            QSKIP(qPrintable(QStringLiteral("no tmpfs of the test's own (unshare -rm, mount -t tmpfs): %1")
                                 .arg(QString::fromLocal8Bit(err.trimmed()))));
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                 qPrintable(QString::fromLocal8Bit(out + err)));
    }

private slots:
    void init()
    {
        QVERIFY(dir.isValid());
        path = dir.filePath(QStringLiteral("data-%1.db.counts").arg(++fileNumber));
    }

    void roundTripAndReopen()
    {
        QByteArray payload;
        {
            CountJournal journal(path);
            QVERIFY2(journal.open(), qPrintable(journal.errorText()));
            QVERIFY(journal.isOpen());
            // The file has its full size as soon as it is opened, before any write.
            // writesOnAFullFilesystem() depends on this space being there already.
            QCOMPARE(QFileInfo(path).size(), CountJournal::fileSize);
            // A new journal reads successfully as empty, unlike a damaged one, where read()
            // returns false.
            QVERIFY(journal.read(&payload));
            QVERIFY(payload.isEmpty());
            QVERIFY(journal.errorText().isEmpty());

            QVERIFY(journal.write(R"({"1000": 12.5})"));
            QVERIFY(journal.read(&payload));
            QCOMPARE(payload, QByteArray(R"({"1000": 12.5})"));
            QVERIFY(journal.write(R"({"1000": 25.0})"));
            QVERIFY(journal.read(&payload));
            QCOMPARE(payload, QByteArray(R"({"1000": 25.0})"));
            QVERIFY(journal.clear());
            QVERIFY(journal.read(&payload));
            QVERIFY(payload.isEmpty());
            QVERIFY(journal.write("one"));
            // Two writes leave "two" as the latest, so the block below has a newest entry that
            // must be recognised from the file alone.
            QVERIFY(journal.write("two"));
        }
        // The next start: a write before any read still spares the latest.
        {
            CountJournal journal(path);
            QVERIFY(journal.open());
            QVERIFY(journal.write("three"));
        }
        CountJournal journal(path);
        QVERIFY(journal.open());
        QVERIFY(journal.read(&payload));
        QCOMPARE(payload, QByteArray("three"));
        // Reopening after clear() shows that the emptiness is kept in the file and not just in the
        // object.
        QVERIFY(journal.clear());
        journal.close();
        QVERIFY(journal.open());
        QVERIFY(journal.read(&payload));
        QVERIFY(payload.isEmpty());
    }

    void tornWriteFallsBack_data()
    {
        QTest::addColumn<int>("from");
        QTest::addColumn<QByteArray>("bytes");
        // Where, from the newer payload's first byte, the tear left other bytes.
        QTest::newRow("payload byte") << 3 << QByteArray("X");
        QTest::newRow("payload tail never written") << 2 << QByteArray(6, '\0');
        // Offset -1 is the byte directly before the payload, so the payload itself stays whole and
        // only the header can reveal the damage.
        QTest::newRow("header byte") << -1 << QByteArray("\xFF");
    }

    void tornWriteFallsBack()
    {
        QFETCH(int, from);
        QFETCH(QByteArray, bytes);
        const QByteArray older(R"({"1000": 12.5})");
        const QByteArray newer(R"({"1000": 37.5})");
        CountJournal journal(path);
        QVERIFY(journal.open());
        QVERIFY(journal.write(older));
        QVERIFY(journal.write(newer));
        // Locates the newer slot by its content, so the test needs no knowledge of the slot
        // layout. indexOf() gives -1 when nothing is found, and a position above 0 also keeps the
        // offset -1 inside the file.
        const qint64 at = fileBytes(path).indexOf(newer);
        QVERIFY(at > 0);
        // With offset 3 the "1000" in the newer payload becomes "1X00"; with offset 2 the six
        // bytes from the "1" to the colon become zero.
        QVERIFY(overwrite(path, at + from, bytes));

        QByteArray payload;
        // The journal has been open since before the damage, so read() has to check the bytes in
        // the file and not trust what it wrote.
        QVERIFY(journal.read(&payload));
        QCOMPARE(payload, older);
        // After a restart too, and the next write goes over the torn slot.
        CountJournal again(path);
        QVERIFY(again.open());
        QVERIFY(again.read(&payload));
        QCOMPARE(payload, older);
        QVERIFY(again.write("next"));
        // The older payload must survive this write, as it was the only good copy while "next" was
        // going down.
        QVERIFY(fileBytes(path).contains(older));
        QVERIFY(again.read(&payload));
        QCOMPARE(payload, QByteArray("next"));
    }

    void bothSlotsDamagedReadEmpty()
    {
        CountJournal journal(path);
        QVERIFY(journal.open());
        QVERIFY(journal.write("one"));
        QVERIFY(journal.write("two"));
        // Fills exactly the file's length, so the size stays right and only the contents are
        // wrong.
        QVERIFY(overwrite(path, 0, QByteArray(CountJournal::fileSize, '\xA5')));

        // Starts filled so that a failed read which left the caller's buffer alone would show.
        QByteArray payload = "stale";
        QVERIFY(!journal.read(&payload));
        QVERIFY(payload.isEmpty());
        QVERIFY(!journal.errorText().isEmpty());

        CountJournal again(path);
        // Damage does not stop open(); it is reported by read(), and a write is still accepted.
        QVERIFY(again.open());
        QVERIFY(!again.read(&payload));
        QVERIFY(!again.errorText().isEmpty());
        // Still a journal: the next write is read back.
        QVERIFY(again.write("three"));
        QVERIFY(again.read(&payload));
        QCOMPARE(payload, QByteArray("three"));
    }

    void tooBigPayloadRefused()
    {
        CountJournal journal(path);
        QVERIFY(journal.open());
        QVERIFY(journal.write("kept"));
        // One byte over the limit is refused before it can cost the stored payload, while exactly
        // capacity bytes, further down, must fit.
        QVERIFY(!journal.write(QByteArray(CountJournal::capacity + 1, 'x')));
        QVERIFY(!journal.errorText().isEmpty());
        QByteArray payload;
        QVERIFY(journal.read(&payload));
        QCOMPARE(payload, QByteArray("kept"));

        const QByteArray full(CountJournal::capacity, 'y');
        QVERIFY(journal.write(full));
        QVERIFY(journal.read(&payload));
        QCOMPARE(payload, full);
    }

    // A folder root cannot write to either: a read-only tmpfs.
    void openFailsInAReadOnlyFolder()
    {
        // Empty in the parent, which then starts the child; set in the child, where it names the
        // mounted folder.
        const QString folder = qEnvironmentVariable(tmpfsVariable);
        if (folder.isEmpty())
            return runInTmpfs(QStringLiteral("ro,size=64k"));
        CountJournal journal(QDir(folder).filePath(QStringLiteral("data.db.counts")));
        QVERIFY(!journal.open());
        QVERIFY(!journal.isOpen());
        QVERIFY(!journal.errorText().isEmpty());
        QVERIFY(!journal.write("one"));
    }

    // The point of the file: the disk fills, the counts still go down.
    void writesOnAFullFilesystem()
    {
        const QString folder = qEnvironmentVariable(tmpfsVariable);
        if (folder.isEmpty())
            return runInTmpfs(QStringLiteral("size=256k"));
        const QString journalPath = QDir(folder).filePath(QStringLiteral("data.db.counts"));
        CountJournal journal(journalPath);
        // The journal has to be opened before the filler runs, since its file needs free space to
        // be created at full size.
        QVERIFY2(journal.open(), qPrintable(journal.errorText()));
        QVERIFY(journal.write("before"));

        QFile filler(QDir(folder).filePath(QStringLiteral("filler")));
        QVERIFY(filler.open(QIODevice::WriteOnly));
        const QByteArray block(4096, 'f');
        int error = 0;
        // The limit only ends the loop if the disk never fills: 256k holds at most 64 blocks of
        // 4096 bytes, while 1 MiB would take 256. In that case error stays 0 and the comparison
        // below fails.
        for (qint64 written = 0; written < 1024 * 1024;) {
            // Calls the system directly because QFile would buffer the block and hide the moment
            // of failure. A short write is counted by the bytes it managed.
            const ssize_t n = ::write(filler.handle(), block.constData(), size_t(block.size()));
            if (n < 0) {
                // Saved at once, before another call can change errno.
                error = errno;
                break;
            }
            written += n;
        }
        QCOMPARE(error, ENOSPC);

        QByteArray payload;
        // A write spares the latest slot, so "before" and these payloads alternate between the two
        // slots, and both take a payload of full capacity with no free space left.
        for (const QByteArray &p : {QByteArray(CountJournal::capacity, 'a'), QByteArray(CountJournal::capacity, 'b'),
                                    QByteArray(R"({"1000": 50.0})")}) {
            QVERIFY2(journal.write(p), qPrintable(journal.errorText()));
            QVERIFY(journal.read(&payload));
            QCOMPARE(payload, p);
        }
        // A restart on the still full disk finds its file and goes on writing.
        CountJournal again(journalPath);
        QVERIFY2(again.open(), qPrintable(again.errorText()));
        QVERIFY(again.read(&payload));
        QCOMPARE(payload, QByteArray(R"({"1000": 50.0})"));
        QVERIFY2(again.write(R"({"1000": 62.5})"), qPrintable(again.errorText()));
        QVERIFY(again.read(&payload));
        QCOMPARE(payload, QByteArray(R"({"1000": 62.5})"));
    }
};

// Builds a main() with a QCoreApplication, which applicationFilePath() needs, and which accepts a
// test function's name as argument, as runInTmpfs() passes it. The .moc include below is needed
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestCountJournal)
#include "tst_countjournal.moc"
