#include "panelfont.h"

#include <QApplication>
#include <QFont>

void applyPanelFont()
{
    // Named outright: left to fontconfig, "Sans Serif" may land on a wider or
    // narrower face than the forms were measured with.
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(14);
    QApplication::setFont(font);
}
