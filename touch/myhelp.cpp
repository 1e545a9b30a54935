/*
 * Keeps one modal help dialog for repeated use: closing only hides it, and each showHelpText call
 * replaces the text, positions the dialog and shows it again.
 */
#include "myhelp.h"

#include "keyboard.h"
#include "screenplacement.h"

MyHelp::MyHelp()
    : QDialog(nullptr, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint
                           | Qt::CustomizeWindowHint)
{
    setupUi(this);
    // The placement in showHelpText reads the widget's size, so it has to be settled before the
    // first show.
    setFixedSize(550, 550);
    setModal(true);
    setContextMenuPolicy(Qt::NoContextMenu);
    setAttribute(Qt::WA_DeleteOnClose, false);
    setWindowTitle(QStringLiteral(" "));
    connect(closeBtn, &QPushButton::released, this, &QWidget::hide);
    helpText->setStyleSheet(Keyboard::touchScrollBarStyleSheet());
}

void MyHelp::showHelpText(QString str)
{
    helpText->clear();
    helpText->setHtml(str);
    placeAboveScreenCentre(this);
    show();
}
