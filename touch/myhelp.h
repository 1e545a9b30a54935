#pragma once

#include "ui_myhelp.h"

#include <QDialog>

// The help dialog of a HelpButton: a rich text and a close button.
class MyHelp : public QDialog, public Ui::helpForm
{
    Q_OBJECT
public:
    MyHelp();

public slots:
    void showHelpText(QString str);
};
