/*
 * Computes the position from the widget's current size, so the size must be final before the call.
 */
#include "screenplacement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

void placeAboveScreenCentre(QWidget *widget)
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen || !widget)
        return;
    const QRect desktop = screen->geometry();
    const int x = qMax(desktop.width() / 2 - widget->width() / 2, 0);
    // On a screen 600 high, a widget 550 high gives 300 - 275 - 30 = -5, which is raised to 0.
    const int y = qMax(desktop.height() / 2 - widget->height() / 2 - 30, 0);
    widget->move(desktop.x() + x, desktop.y() + y);
}
