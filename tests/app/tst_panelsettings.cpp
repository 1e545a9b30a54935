// Settings the operator changes on the panel: the test console's rate and
// reply time-out, told in the message log and found again after a restart.
#include "dialogclosing.h"
#include "kvel21testgui.h"
#include "line.h"
#include "settingsstore.h"
#include "simulatedline.h"
#include "temporarydataroots.h"

#include <QApplication>
#include <QComboBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTest>
#include <QTextBrowser>

#include <memory>

#include <termios.h>

namespace {

speed_t lineSpeed(int fd)
{
    termios t{};
    tcgetattr(fd, &t);
    return cfgetospeed(&t);
}

// The panel as main() makes it: the settings first, the window on them.
struct Panel
{
    Panel() : settings(SettingsStore::panelPath())
    {
        SettingsStore::setPanel(&settings);
        window = std::make_unique<Line>();
        window->InitSystem();
    }
    ~Panel() { window.reset(); }

    kvel21testgui *openConsole()
    {
        window->findChild<QPushButton *>(QStringLiteral("notisLabel"))->click();
        return qobject_cast<kvel21testgui *>(QApplication::activeModalWidget());
    }
    QString log() const { return window->findChild<QTextBrowser *>(QStringLiteral("errorTextBrowser"))->toPlainText(); }

    SettingsStore settings;
    std::unique_ptr<Line> window;
};

QComboBox *rateBox(kvel21testgui *console)
{
    return console->findChild<QComboBox *>(QStringLiteral("comPortRatecomboBox"));
}

QSpinBox *waitBox(kvel21testgui *console)
{
    return console->findChild<QSpinBox *>(QStringLiteral("comPortWaitSpinBox"));
}

} // namespace

class TestPanelSettings : public QObject
{
    Q_OBJECT

private slots:
    void consoleKeepsTheOperatorsChoice();
};

void TestPanelSettings::consoleKeepsTheOperatorsChoice()
{
    TemporaryDataRoots roots;
    QVERIFY(roots.isValid());
    // Not the machine's own kiosk settings.
    qputenv("BATCHPANEL_SETTINGS_FILE", QFile::encodeName(roots.dataDir() + QStringLiteral("/batchpanel")));
    SimulatedLine line;
    // The window opens the line's port itself.
    line.port.close();
    qputenv("BATCHPANEL_COM1", line.pty.slavePath().toUtf8());

    {
        Panel panel;
        kvel21testgui *console = panel.openConsole();
        QVERIFY(console);
        QCOMPARE(rateBox(console)->currentText(), QStringLiteral("115200"));
        QCOMPARE(waitBox(console)->value(), 70);
        rateBox(console)->setCurrentText(QStringLiteral("9600"));
        waitBox(console)->setValue(200);
        const QString log = panel.log();
        for (const char *change :
             {"BATCHPANEL_CONSOLE_RATE: 115200 → 9600", "BATCHPANEL_CONSOLE_TIMEOUT_MS: 70 → 200"}) {
            const QString expected = QStringLiteral("^ \\(\\d\\d:\\d\\d\\) настройка ")
                                     + QRegularExpression::escape(QString::fromUtf8(change)) + QLatin1Char('$');
            const QRegularExpression told(expected, QRegularExpression::MultilineOption);
            QVERIFY2(told.match(log).hasMatch(), qPrintable(log));
        }
        closeDialog(*console, DialogClosing::ByButton, "closePushButton");
        QVERIFY(!console->isVisible());
    }

    // Restarted on the same data root.
    Panel panel;
    // The line itself starts as before, at the console's own rate.
    QCOMPARE(lineSpeed(line.pty.slaveFd()), speed_t(B115200));
    kvel21testgui *console = panel.openConsole();
    QVERIFY(console);
    QCOMPARE(rateBox(console)->currentText(), QStringLiteral("9600"));
    QCOMPARE(waitBox(console)->value(), 200);
    // What the console shows is in force while it is open, and the line's own rate after it.
    QTRY_COMPARE(lineSpeed(line.pty.slaveFd()), speed_t(B9600));
    closeDialog(*console, DialogClosing::ByButton, "closePushButton");
    QTRY_COMPARE(lineSpeed(line.pty.slaveFd()), speed_t(B115200));
    qunsetenv("BATCHPANEL_SETTINGS_FILE");
}

QTEST_MAIN(TestPanelSettings)
#include "tst_panelsettings.moc"
