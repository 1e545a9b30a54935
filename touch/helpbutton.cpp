/*
 * Shows the help text on release, in a dialog it creates and must delete itself.
 */
#include "helpbutton.h"

#include "myhelp.h"

HelpButton::HelpButton(QWidget *parent) : QPushButton(parent), m_help(new MyHelp)
{
    setFocusPolicy(Qt::NoFocus);
    connect(this, &QPushButton::released, this, &HelpButton::showHelp);
}

HelpButton::~HelpButton()
{
    delete m_help;
}

void HelpButton::showHelp()
{
    m_help->showHelpText(m_helpText);
}
