#pragma once

#include <QLoggingCategory>
#include <QMap>
#include <QObject>
#include <QString>

class QTimer;

Q_DECLARE_LOGGING_CATEGORY(lcSettings)

// The settings store's writes to settings.db, on the store's own thread: a
// lock another program holds or a slow disk stalls this thread, never the
// screen. What could not be written is kept and goes with the next write.
class SettingsWriter : public QObject
{
    Q_OBJECT

public:
    // Pause between tries while another connection holds the file.
    static constexpr int lockRetryMs = 250;

    explicit SettingsWriter(const QString &path);

public slots:
    // serial: the store's count of its changes, this one included.
    void write(const QString &name, const QString &value, const QString &changed, quint64 serial);
    // One last try at what is left, then the thread's loop ends.
    void finish();

signals:
    // Every change up to serial is in the file.
    void saved(quint64 serial);
    // SQLite's reason; the values stay pending.
    void failed(const QString &reason);

private:
    // retry: a try of the timer's, which repeats a reason already told.
    void flush(bool retry);
    // The pending values in one transaction; SQLite's code, its reason in *reason.
    int writePending(QString *reason);

    struct Pending
    {
        QString value;
        QString changed;
    };

    QString m_path;
    QMap<QString, Pending> m_pending;
    quint64 m_serial = 0;
    QString m_toldReason; // the last failure reported, until a write lands
    QTimer *m_retry = nullptr;
};
