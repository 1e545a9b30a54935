/*
 * Keeps a help text and one dialog that lives as long as the button; the text reaches the dialog
 * only when shown.
 */
#pragma once

#include <QPushButton>

class MyHelp;

// Shows a rich-text help text in its own dialog.
class HelpButton : public QPushButton
{
    Q_OBJECT
    Q_PROPERTY(QString helpText READ helpText WRITE setHelpText)
public:
    explicit HelpButton(QWidget *parent = nullptr);
    ~HelpButton() override;

    QString helpText() const { return m_helpText; }
    void setHelpText(const QString &text) { m_helpText = text; }
    // Still owned by the button.
    MyHelp *helpDialog() const { return m_help; }

private slots:
    void showHelp();

private:
    MyHelp *m_help;
    QString m_helpText;
};
