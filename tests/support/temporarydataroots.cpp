/*
 * Saves two environment variables, points them at temporary folders and puts them back on
 * destruction. Programs started meanwhile inherit the changed values.
 */
#include "temporarydataroots.h"

#include <QFile>

TemporaryDataRoots::TemporaryDataRoots()
    : m_oldData(qgetenv("BATCHPANEL_DATA_DIR")),
      m_oldFallback(qgetenv("BATCHPANEL_FALLBACK_DIR")),
      m_hadData(qEnvironmentVariableIsSet("BATCHPANEL_DATA_DIR")),
      m_hadFallback(qEnvironmentVariableIsSet("BATCHPANEL_FALLBACK_DIR"))
{
    qputenv("BATCHPANEL_DATA_DIR", m_primary.path().toLocal8Bit());
    qputenv("BATCHPANEL_FALLBACK_DIR", m_fallback.path().toLocal8Bit());
}

TemporaryDataRoots::~TemporaryDataRoots()
{
    // Whether a variable was set is kept apart from its value: one that was set but empty comes
    // back empty, one that was unset is removed again.
    if (m_hadData)
        qputenv("BATCHPANEL_DATA_DIR", m_oldData);
    else
        qunsetenv("BATCHPANEL_DATA_DIR");
    if (m_hadFallback)
        qputenv("BATCHPANEL_FALLBACK_DIR", m_oldFallback);
    else
        qunsetenv("BATCHPANEL_FALLBACK_DIR");
}

void TemporaryDataRoots::blockDataDir()
{
    const QString file = m_primary.path() + QStringLiteral("/not-a-folder");
    QFile f(file);
    f.open(QIODevice::WriteOnly);
    qputenv("BATCHPANEL_DATA_DIR", (file + QStringLiteral("/root")).toLocal8Bit());
}
