#pragma once

#include "embeddededitinterface.h"

#include <QPointer>
#include <QTextEdit>

class Keyboard;
class QMessageBox;

// The recipe description: edited on the full-size keyboard, replaced only
// after the operator confirms.
class TextEditEmbedded : public QTextEdit, public EmbeddedEditInterface
{
    Q_OBJECT
    Q_PROPERTY(QString Description READ description WRITE setDescription)

public:
    explicit TextEditEmbedded(QWidget *parent = nullptr);

    static QString placeholder();

    QString description() const { return m_description; }
    void setDescription(const QString &text) { m_description = text; }
    Keyboard *keyboard() const { return m_keyboard; }

    void enterText(QString text) override;

    // The full-size keyboard shared by all text edits of the process.
    static Keyboard *sharedKeyboard();

public slots:
    void applyText(QString text);

signals:
    void textEntered(QString text);
    void descriptionChanged(QString text);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void replaceText(const QString &text);

    Keyboard *m_keyboard = nullptr;
    QPointer<QMessageBox> m_question; // "Изменить описание рецепта" while it is open
    QString m_description = QStringLiteral(" ");
};
