#pragma once

#include <QHash>
#include <QObject>
#include <QString>

class QThread;
class SettingsWriter;

// The panel's settings, by their BATCHPANEL_* names. A value set on the
// panel is kept in settings.db (table Settings: name, value, changed), a file
// the panel's own user writes, beside data.db; what the operator never set
// comes, as before, from the environment, else from the kiosk's settings
// file, else from the caller's default.
//
// Everything is read once when the store opens. A change holds at once in
// memory; the file is written on the store's own thread, so a lock another
// program holds or a slow disk never stalls the screen. A write that fails
// is reported and goes again with the next change (after a lock, by itself).
// Used from the thread that made it.
class SettingsStore : public QObject
{
    Q_OBJECT

public:
    // settings.db in the panel's miscdb/, the folder of data.db (created if it can be).
    static QString panelPath();
    // settings.db under a given data root (the folder that holds miscdb/).
    static QString pathUnder(const QString &dataRoot);
    // The kiosk's settings file: BATCHPANEL_SETTINGS_FILE, else /etc/default/batchpanel.
    static QString settingsFilePath();

    // The store the panel opened at start, null when none is open: the
    // window and its dialogs find their settings here.
    static SettingsStore *panel();
    // store becomes panel() until it goes (or another takes its place).
    static void setPanel(SettingsStore *store);

    // Reads the stored values and the settings file. A settings.db that cannot
    // be read leaves the environment, the file and the defaults (openErrorText()).
    explicit SettingsStore(const QString &path, QObject *parent = nullptr);
    // What is still pending gets one last try; the thread is asked to end and joined.
    ~SettingsStore() override;
    SettingsStore(const SettingsStore &) = delete;
    SettingsStore &operator=(const SettingsStore &) = delete;

    const QString &path() const { return m_path; }
    // SQLite's reason the stored values could not be read at open; empty when they were
    // (a file or table not there yet holds nothing, which is no failure).
    const QString &openErrorText() const { return m_openError; }

    // The value set on the panel, else the environment variable of that name,
    // else the settings file's line, else defaultValue. An empty variable or
    // line counts as not given, as the panel has always read them.
    QString value(const QString &name, const QString &defaultValue = QString()) const;
    // Holds at once; settingChanged() when it differs from what value() gave.
    // The same value set again writes nothing.
    void setValue(const QString &name, const QString &value);
    // A change is not in the file yet (being written, waiting out a lock or refused).
    bool hasUnsavedChanges() const { return m_savedSerial < m_serial; }

signals:
    // oldValue: what value() gave before, with the default its caller last read it with.
    void settingChanged(const QString &name, const QString &oldValue, const QString &newValue);
    // SQLite's reason a write did not land; the values stay in memory and pending.
    void writeFailed(const QString &reason);

private:
    void readStored();
    void readSettingsFile();

    QString m_path;
    QString m_openError;
    QHash<QString, QString> m_stored; // set on the panel
    QHash<QString, QString> m_file;   // the kiosk's settings file
    // The default each name was last read with, so that a change logs what the panel had.
    mutable QHash<QString, QString> m_defaults;
    quint64 m_serial = 0;      // changes made
    quint64 m_savedSerial = 0; // of those, in the file
    QThread *m_thread = nullptr;
    SettingsWriter *m_writer = nullptr; // lives on m_thread, deleted as it ends
};
