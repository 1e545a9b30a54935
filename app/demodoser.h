#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// The training panel's doser (BATCHPANEL_DEMO=1, batchpanel --demo): the
// project's simulator on a pseudo-terminal of its own, used as "COM1". Demo
// batches go to a data root of their own and never to the plant's broker.
class DemoDoser
{
public:
    DemoDoser() = default;
    ~DemoDoser();
    DemoDoser(const DemoDoser &) = delete;
    DemoDoser &operator=(const DemoDoser &) = delete;

    static bool requested(int argc, char **argv);
    // The simulator started and the environment pointed at it; false with the reason.
    bool start(QString *error);
    QString linkPath() const;

private:
    static QString simulatorPath();
    void pointEnvironmentAtDemo();

    QTemporaryDir m_runtime{QDir::tempPath() + QStringLiteral("/batchpanel-demo-XXXXXX")};
    QProcess m_simulator;
};
