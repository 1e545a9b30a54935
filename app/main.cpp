#include "batchpanelversion.h"
#include "demodoser.h"
#include "line.h"
#include "panelservice.h"
#include "panelfont.h"
#include "settingsstore.h"
#include "tracelog.h"

#include <QApplication>
#include <QCursor>

#include <clocale>

namespace {

// C strings carry Cyrillic: the panel's own Windows locale where it exists,
// otherwise UTF-8. The other categories stay "C" (decimal point, collation).
void setCharacterLocale()
{
    if (std::setlocale(LC_CTYPE, "Russian_Russia.1251"))
        return;
    if (!std::setlocale(LC_CTYPE, "C.UTF-8"))
        std::setlocale(LC_CTYPE, "C.utf8");
}

const char checkBoxStyleSheet[] =
    "QCheckBox::indicator \t\t\t\t\t{ width: 32px; height: 32px; }"
    "QCheckBox::indicator:unchecked \t\t{ image: url(:/images/unchecked.png); }"
    "QCheckBox::indicator:unchecked:hover \t{ image: url(:/images/unchecked.png); }"
    "QCheckBox::indicator:unchecked:pressed { image: url(:/images/unchecked.png); }"
    "QCheckBox::indicator:checked \t\t\t{ image: url(:/images/check.png); }"
    "QCheckBox::indicator:checked:hover \t{ image: url(:/images/check.png); }"
    "QCheckBox::indicator:checked:pressed \t{ image: url(:/images/check.png); }";

} // namespace

int main(int argc, char *argv[])
{
    if (printVersionIfAsked(argc, argv, "batchpanel"))
        return 0;
    setCharacterLocale();
    QApplication app(argc, argv);
    // QApplication takes every category from the environment; put them back.
    std::setlocale(LC_ALL, "C");
    setCharacterLocale();

    Q_INIT_RESOURCE(resources);

    applyPanelFont();
    if (!QApplication::setStyle(QStringLiteral("Plastique")))
        QApplication::setStyle(QStringLiteral("Fusion"));
    QApplication::setOverrideCursor(QCursor(Qt::ArrowCursor));

    // Before the window: the panel's port and data root are the demo doser's.
    DemoDoser demo;
    const bool demoMode = DemoDoser::requested(argc, argv);
    QString demoProblem;
    if (demoMode && !demo.start(&demoProblem))
        // The reason as a C string, as printf's %s took it, then the line break.
        logLine("\nдемо-дозатор не запущен: " + QByteArray(demoProblem.toUtf8().constData()) + '\n');

    int result = 0;
    {
        // After the demo's data root is set and before the window, whose
        // console reads it as it is made; it outlives the window.
        SettingsStore settings(SettingsStore::panelPath());
        SettingsStore::setPanel(&settings);
        Line window;
        window.setStyleSheet(QString::fromLatin1(checkBoxStyleSheet));
        window.setDemoMode(demoMode);
        PanelService service(&window);
        if (service.showAndStart())
            result = app.exec();
    }
    // The trace lines start with their line break; the journal wants the last one ended.
    logLine("\n");
    return result;
}
