#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

// Points BATCHPANEL_DATA_DIR and BATCHPANEL_FALLBACK_DIR at two fresh empty
// folders for the lifetime of the object; the old values come back after.
class TemporaryDataRoots
{
public:
    TemporaryDataRoots();
    ~TemporaryDataRoots();
    TemporaryDataRoots(const TemporaryDataRoots &) = delete;
    TemporaryDataRoots &operator=(const TemporaryDataRoots &) = delete;

    bool isValid() const { return m_primary.isValid() && m_fallback.isValid(); }
    QString dataDir() const { return m_primary.path(); }
    QString fallbackDir() const { return m_fallback.path(); }

    // Makes the first root impossible to create (a path below a plain file,
    // which stops root too), so that the fallback root is taken.
    void blockDataDir();

private:
    QTemporaryDir m_primary;
    QTemporaryDir m_fallback;
    QByteArray m_oldData;
    QByteArray m_oldFallback;
    bool m_hadData;
    bool m_hadFallback;
};
