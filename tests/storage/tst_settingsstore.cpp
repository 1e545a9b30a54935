// The panel's settings store on real files: where a value comes from, a
// change kept across a reopen, a write that waits out another connection's
// lock off the GUI thread, and a file that refuses the write.
#include "database.h"
#include "settingsstore.h"
#include "temporarydataroots.h"

#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <optional>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Serves as environment variable, key in the settings file and row name in the table. It is plain
// ASCII, so toLatin1() and toUtf8() give the same bytes.
const QString name = QStringLiteral("BATCHPANEL_TEST_SETTING");
// Stands for a value that is not there, because an empty string is a case of its own: a stored
// empty value wins over the environment.
const QString none = QStringLiteral("<none>");

// The stored value of a name as a second program reads it; none when there is no row.
QString storedValue(const QString &path, const QString &setting)
{
    // A connection of its own sees just what has been committed to the file, not what a store
    // still holds in memory.
    Database db(QFile::encodeName(path));
    if (db.query("SELECT value, changed FROM Settings WHERE name = ?;", {setting.toUtf8()}) != 0)
        return QStringLiteral("error: ") + QString::fromUtf8(db.errorText());
    if (db.rowCount() != 1)
        return none;
    // The one row lies flat in values(): 0 is the value, 1 the time of change. A missing time
    // replaces the value in the result, so a comparison with a value also checks that the time was
    // written.
    if (db.values().at(1).isEmpty())
        return QStringLiteral("no time of change");
    return QString::fromUtf8(db.values().at(0));
}

bool writeFile(const QString &path, const QByteArray &text)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
}

// A file even root cannot write: without write permission, and where that
// does not stop the test's user, immutable. Undone when it goes.
class UnwritableFile
{
public:
    explicit UnwritableFile(const QString &path) : m_path(path)
    {
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther);
        // Root passes this check even with the write bits gone; the immutable flag is the next
        // means.
        if (QFileInfo(path).isWritable())
            m_immutable = setImmutable(true);
        m_unwritable = !QFileInfo(path).isWritable() || m_immutable;
    }
    // The flag has to go first: an immutable file refuses a change of its permissions too.
    ~UnwritableFile()
    {
        if (m_immutable)
            setImmutable(false);
        QFile::setPermissions(path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    bool isUnwritable() const { return m_unwritable; }
    const QString &path() const { return m_path; }

private:
    bool setImmutable(bool on)
    {
        // Read-only is enough for both ioctls, and an open for writing would fail on the very file
        // whose flag is to be cleared.
        const int fd = ::open(QFile::encodeName(m_path).constData(), O_RDONLY);
        if (fd < 0)
            return false;
        // The other flags are read first and written back with the one bit changed. If reading
        // fails, done is false and nothing is set.
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return done;
    }

    QString m_path;
    bool m_immutable = false;
    bool m_unwritable = false;
};

} // namespace

class TestSettingsStore : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void pathBesideDataDb();
    void valuePrecedence_data();
    void valuePrecedence();
    void changeKeptAcrossReopen();
    void writeWaitsOutALockOffTheGuiThread();
    void refusedWriteIsReported();

private:
    std::unique_ptr<TemporaryDataRoots> m_roots;
    // Lives as long as the test object, unlike m_roots, which is made anew for each test; hence
    // init() removes the settings file an earlier test left.
    QTemporaryDir m_etc;
};

void TestSettingsStore::init()
{
    m_roots = std::make_unique<TemporaryDataRoots>();
    QVERIFY(m_roots->isValid());
    // Without this variable the path is /etc/default/batchpanel, and valuePrecedence() would write
    // to the machine's own file.
    qputenv("BATCHPANEL_SETTINGS_FILE", QFile::encodeName(m_etc.filePath(QStringLiteral("batchpanel"))));
    QFile::remove(m_etc.filePath(QStringLiteral("batchpanel")));
    qunsetenv(name.toLatin1().constData());
}

void TestSettingsStore::cleanup()
{
    qunsetenv("BATCHPANEL_SETTINGS_FILE");
    qunsetenv(name.toLatin1().constData());
    m_roots.reset();
}

void TestSettingsStore::pathBesideDataDb()
{
    QCOMPARE(SettingsStore::panelPath(), m_roots->dataDir() + QStringLiteral("/miscdb/settings.db"));
    QCOMPARE(SettingsStore::pathUnder(QStringLiteral("/srv/panel")), QStringLiteral("/srv/panel/miscdb/settings.db"));
    qunsetenv("BATCHPANEL_SETTINGS_FILE");
    QCOMPARE(SettingsStore::settingsFilePath(), QStringLiteral("/etc/default/batchpanel"));
}

void TestSettingsStore::valuePrecedence_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("environment");
    QTest::addColumn<QByteArray>("settingsFile");
    QTest::addColumn<QString>("expected");

    const QByteArray line = "BATCHPANEL_TEST_SETTING=file\n";
    // An empty QByteArray means no file is written at all, so this row covers a missing settings
    // file too.
    QTest::newRow("nothing: the default") << none << none << QByteArray() << "default";
    QTest::newRow("settings file") << none << none << "# x\nOTHER=1\n" + line << "file";
    QTest::newRow("environment over file") << none << "env" << line << "env";
    QTest::newRow("stored over all") << "panel" << "env" << line << "panel";
    // Stored empty text beats env, while the empty variable and the empty line below fall through
    // to the next source.
    QTest::newRow("stored empty is set") << "" << "env" << line << "";
    QTest::newRow("empty variable not given") << none << "" << line << "file";
    QTest::newRow("empty line not given") << none << none << QByteArray("BATCHPANEL_TEST_SETTING=\n") << "default";
    QTest::newRow("commented line") << none << none << QByteArray("#BATCHPANEL_TEST_SETTING=x\n") << "default";
    QTest::newRow("later line wins") << none << none << "BATCHPANEL_TEST_SETTING=1\n" + line << "file";
    // The blanks around the line, the carriage return and the outer single quotes go; the double
    // quotes inside stay part of the value.
    QTest::newRow("single quotes") << none << none
                                   << QByteArray("  BATCHPANEL_TEST_SETTING='sh -c \"fsck -n\"'  \r\n")
                                   << "sh -c \"fsck -n\"";
    QTest::newRow("export is no line") << none << none << QByteArray("export BATCHPANEL_TEST_SETTING=x\n")
                                       << "default";
}

void TestSettingsStore::valuePrecedence()
{
    QFETCH(QString, stored);
    QFETCH(QString, environment);
    QFETCH(QByteArray, settingsFile);
    QFETCH(QString, expected);

    const QString path = SettingsStore::panelPath();
    if (stored != none) {
        // As an earlier run of the panel left it.
        Database db(QFile::encodeName(path));
        QCOMPARE(db.query("CREATE TABLE Settings(name TEXT PRIMARY KEY, value TEXT, changed TEXT);"), 0);
        const QList<QByteArray> row{name.toUtf8(), stored.toUtf8()};
        QCOMPARE(db.query("INSERT INTO Settings VALUES(?, ?, '2024-05-01 08:30:00');", row), 0);
    }
    if (environment != none)
        qputenv(name.toLatin1().constData(), environment.toUtf8());
    if (!settingsFile.isEmpty())
        QVERIFY(writeFile(SettingsStore::settingsFilePath(), settingsFile));

    SettingsStore store(path);
    QCOMPARE(store.openErrorText(), QString());
    QCOMPARE(store.value(name, QStringLiteral("default")), expected);
}

void TestSettingsStore::changeKeptAcrossReopen()
{
    const QString path = SettingsStore::panelPath();
    {
        SettingsStore store(path);
        QSignalSpy changed(&store, &SettingsStore::settingChanged);
        // Only this fallback names 115200; nothing is stored yet. The signal below gives it as the
        // old value, so this read has to come before setValue().
        QCOMPARE(store.value(name, QStringLiteral("115200")), QStringLiteral("115200"));
        store.setValue(name, QStringLiteral("9600"));
        QCOMPARE(store.value(name, QStringLiteral("115200")), QStringLiteral("9600"));
        // No event loop has run since setValue(), so the signal must come from within the call.
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.at(0), (QVariantList{name, QStringLiteral("115200"), QStringLiteral("9600")}));
        // The same value again is no change.
        store.setValue(name, QStringLiteral("9600"));
        QCOMPARE(changed.size(), 1);
        // Closed at once: the change pending on the thread still lands.
    }
    QCOMPARE(storedValue(path, name), QStringLiteral("9600"));
    SettingsStore reopened(path);
    QCOMPARE(reopened.value(name, QStringLiteral("115200")), QStringLiteral("9600"));
    QVERIFY(!reopened.hasUnsavedChanges());
}

void TestSettingsStore::writeWaitsOutALockOffTheGuiThread()
{
    const QString path = SettingsStore::panelPath();
    SettingsStore store(path);
    QSignalSpy failed(&store, &SettingsStore::writeFailed);
    // Another connection writing: the file is locked until it commits.
    Database other(QFile::encodeName(path));
    QCOMPARE(other.query("BEGIN EXCLUSIVE;"), 0);

    store.setValue(name, QStringLiteral("9600"));
    // Back before anything was tried on the file: a write on this thread
    // would have met the lock already.
    QCOMPARE(failed.size(), 0);
    QCOMPARE(store.value(name), QStringLiteral("9600"));
    QVERIFY(store.hasUnsavedChanges());
    // Runs the event loop while it waits, by default up to five seconds, so a report from the
    // writing thread can be delivered here.
    QTRY_COMPARE(failed.size(), 1);
    QCOMPARE(failed.at(0).at(0).toString(), QStringLiteral("database is locked"));
    QVERIFY(store.hasUnsavedChanges());

    QCOMPARE(other.query("COMMIT;"), 0);
    other.close();
    // No setValue() follows the COMMIT: the store has to try again by itself.
    QTRY_VERIFY(!store.hasUnsavedChanges());
    QCOMPARE(storedValue(path, name), QStringLiteral("9600"));
    // Told once, not at every try while the lock was held.
    QCOMPARE(failed.size(), 1);
}

void TestSettingsStore::refusedWriteIsReported()
{
    const QString path = SettingsStore::panelPath();
    const QString other = QStringLiteral("BATCHPANEL_TEST_OTHER");
    {
        // Makes the file and its row while writing still works; the end of the block lands the
        // change before the permissions go.
        SettingsStore store(path);
        store.setValue(name, QStringLiteral("before"));
    }
    // Built in place because a temporary copied in would undo the permissions in its own
    // destructor. An early return from a failed check still restores the file, and reset() does it
    // in mid-test.
    std::optional<UnwritableFile> unwritable(std::in_place, path);
    if (!unwritable->isUnwritable())
        QSKIP("no way to make a file this user cannot write");

    // Opened while the file is unwritable, so a descriptor from now cannot write later either: the
    // success at the end needs the file opened anew.
    SettingsStore store(path);
    QCOMPARE(store.value(name), QStringLiteral("before"));
    QSignalSpy failed(&store, &SettingsStore::writeFailed);
    store.setValue(name, QStringLiteral("after"));
    QTRY_COMPARE(failed.size(), 1);
    QCOMPARE(failed.at(0).at(0).toString(), QStringLiteral("attempt to write a readonly database"));
    QCOMPARE(store.value(name), QStringLiteral("after"));
    QVERIFY(store.hasUnsavedChanges());
    QCOMPARE(storedValue(path, name), QStringLiteral("before"));

    // Writable again: the next change takes the refused one with it.
    unwritable.reset();
    store.setValue(other, QStringLiteral("1"));
    QTRY_VERIFY(!store.hasUnsavedChanges());
    QCOMPARE(storedValue(path, name), QStringLiteral("after"));
    QCOMPARE(storedValue(path, other), QStringLiteral("1"));
    QCOMPARE(failed.size(), 1);
}

QTEST_GUILESS_MAIN(TestSettingsStore)
#include "tst_settingsstore.moc"
