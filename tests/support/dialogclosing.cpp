/*
 * Closes a dialog in the way the caller names, by simulated input or a direct call.
 */
#include "dialogclosing.h"

#include <QDialog>
#include <QPushButton>
#include <QTest>

void closeDialog(QDialog &dialog, DialogClosing way, const char *button)
{
    switch (way) {
    case DialogClosing::ByButton:
        // The button is found by its object name, which the other ways ignore.
        QTest::mouseClick(dialog.findChild<QPushButton *>(QLatin1String(button)), Qt::LeftButton);
        break;
    case DialogClosing::ByEscape:
        QTest::keyClick(&dialog, Qt::Key_Escape);
        break;
    case DialogClosing::ByWindowClose:
        dialog.close();
        break;
    case DialogClosing::ByReject:
        dialog.reject();
        break;
    }
}
