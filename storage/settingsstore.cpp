/*
 * Answers settings from memory and hands changes to a writer on a second thread. The constructor
 * loads the stored values and the settings file before that thread starts, so value() later looks
 * only at the hashes and the environment. setValue() updates the hash, numbers the change and
 * queues it; the writer's saved() signal brings back the highest number on disk, which
 * hasUnsavedChanges() compares with the last one given out. The destructor queues finish() behind
 * the writes already waiting, then joins the thread.
 */
#include "settingsstore.h"

#include "batchstore.h"
#include "database.h"
#include "settingswriter.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <sqlite3.h>

#include <algorithm>

namespace {

const char fileName[] = "settings.db";
const char defaultSettingsFile[] = "/etc/default/batchpanel";
// The last try at a pending change is bounded by the file's busy time-out.
constexpr int stopWaitMs = 2 * Database::busyTimeoutMs + 1000;

SettingsStore *panelStore = nullptr;

QString beside(const QString &dataDbPath)
{
    return QFileInfo(dataDbPath).dir().filePath(QLatin1String(fileName));
}

// The lines as the file's header asks for them, which is what the unit's
// EnvironmentFile= takes: VARIABLE=value, "#" (or ";") starts a comment, a
// value in quotes is taken without them. A later line of a name wins.
QHash<QString, QString> parseSettingsFile(const QByteArray &text)
{
    QHash<QString, QString> values;
    for (const QByteArray &raw : text.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.isEmpty() || line.startsWith('#') || line.startsWith(';'))
            continue;
        const qsizetype equals = line.indexOf('=');
        // Skips lines with no "=" and lines with nothing before it. Only the first "=" splits, so
        // A=b=c gives A the value b=c.
        if (equals <= 0)
            continue;
        const QByteArray name = line.left(equals);
        // "export X=", "X = 1": not lines the unit sets a variable from either.
        if (std::any_of(name.cbegin(), name.cend(), [](char c) { return c == ' ' || c == '\t'; }))
            continue;
        QByteArray value = line.mid(equals + 1);
        // The size check keeps a lone quote from counting as both ends of a pair; quotes that do
        // not match stay in the value.
        if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') && value.back() == value.front())
            value = value.mid(1, value.size() - 2);
        values.insert(QString::fromUtf8(name), QString::fromUtf8(value));
    }
    return values;
}

} // namespace

QString SettingsStore::panelPath()
{
    return beside(BatchStore::panelPath());
}

QString SettingsStore::pathUnder(const QString &dataRoot)
{
    return beside(BatchStore::pathUnder(dataRoot));
}

QString SettingsStore::settingsFilePath()
{
    const QString path = qEnvironmentVariable("BATCHPANEL_SETTINGS_FILE");
    return path.isEmpty() ? QLatin1String(defaultSettingsFile) : path;
}

SettingsStore *SettingsStore::panel()
{
    return panelStore;
}

void SettingsStore::setPanel(SettingsStore *store)
{
    panelStore = store;
}

SettingsStore::SettingsStore(const QString &path, QObject *parent)
    : QObject(parent), m_path(path), m_thread(new QThread(this)), m_writer(new SettingsWriter(path))
{
    readStored();
    readSettingsFile();

    // Named, so that top tells it from the GUI thread.
    m_thread->setObjectName(QStringLiteral("settingsstore"));
    // The writer was made without a parent because Qt refuses to move an object that has one; the
    // connection below deletes it instead.
    m_writer->moveToThread(m_thread);
    connect(m_thread, &QThread::finished, m_writer, &QObject::deleteLater);
    // With this as the context object, the lambda runs on the store's thread, so m_savedSerial
    // needs no lock.
    connect(m_writer, &SettingsWriter::saved, this,
            [this](quint64 serial) { m_savedSerial = std::max(m_savedSerial, serial); });
    connect(m_writer, &SettingsWriter::failed, this, &SettingsStore::writeFailed);
    m_thread->start();
}

SettingsStore::~SettingsStore()
{
    // Another store may have taken the place since, and its pointer must stay.
    if (panelStore == this)
        panelStore = nullptr;
    QMetaObject::invokeMethod(m_writer, &SettingsWriter::finish, Qt::QueuedConnection);
    // The first wait, 2000 ms, only decides whether to log. The second has no limit, because
    // destroying a QThread that still runs aborts the program.
    if (!m_thread->wait(QDeadlineTimer(stopWaitMs))) {
        qCWarning(lcSettings) << m_path << "still being written after" << stopWaitMs << "ms";
        m_thread->wait();
    }
}

void SettingsStore::readStored()
{
    Database db(QFile::encodeName(m_path));
    if (!db.isOpen()) {
        // Database has already closed a connection that failed to open, so the reason comes from
        // the result code, not from errorText().
        m_openError = QString::fromUtf8(sqlite3_errstr(db.resultCode()));
        qCDebug(lcSettings) << m_path << "not opened:" << m_openError;
        return;
    }
    if (db.query("SELECT name, value FROM Settings;") != SQLITE_OK) {
        // A panel that never kept a setting has no table yet.
        if (!db.errorText().startsWith("no such table"))
            m_openError = QString::fromUtf8(db.errorText());
        qCDebug(lcSettings) << m_path << "not read:" << db.errorText();
        return;
    }
    const QList<QByteArray> &cells = db.values();
    // Values lie row by row with two columns: cell 0 is a name, cell 1 its value, cell 2 the next
    // name.
    for (qsizetype i = 0; i + 1 < cells.size(); i += 2)
        m_stored.insert(QString::fromUtf8(cells.at(i)), QString::fromUtf8(cells.at(i + 1)));
}

void SettingsStore::readSettingsFile()
{
    QFile file(settingsFilePath());
    if (file.open(QIODevice::ReadOnly))
        m_file = parseSettingsFile(file.readAll());
}

QString SettingsStore::value(const QString &name, const QString &defaultValue) const
{
    m_defaults.insert(name, defaultValue);
    // A stored empty text is returned as it is: an operator can blank a setting, whereas an empty
    // variable or line falls through.
    if (const auto stored = m_stored.constFind(name); stored != m_stored.cend())
        return *stored;
    const QString variable = qEnvironmentVariable(name.toLocal8Bit().constData());
    if (!variable.isEmpty())
        return variable;
    const QString line = m_file.value(name);
    return line.isEmpty() ? defaultValue : line;
}

void SettingsStore::setValue(const QString &name, const QString &value)
{
    // Compares with the stored value, not with value(): setting what the environment already gives
    // is still written, and from then on overrides it.
    if (const auto stored = m_stored.constFind(name); stored != m_stored.cend() && *stored == value)
        return;
    // Must come before the insert, or it would return the new value. With a last default of 5 and
    // nothing set, changing to 7 signals 5 and 7; setting 5 is written but signals nothing.
    const QString oldValue = this->value(name, m_defaults.value(name));
    m_stored.insert(name, value);
    const QString changed = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    const quint64 serial = ++m_serial;
    SettingsWriter *writer = m_writer;
    QMetaObject::invokeMethod(
        writer, [writer, name, value, changed, serial] { writer->write(name, value, changed, serial); },
        Qt::QueuedConnection);
    if (oldValue != value)
        emit settingChanged(name, oldValue, value);
}
