/*
 * Shows a recipe description that is edited in a full-size keyboard dialog shared by all fields of
 * this class. A press opens the dialog, and the accepted text passes through enterText and the
 * textEntered signal to applyText. There an existing description is replaced only after a
 * question, and descriptionChanged follows only a real change.
 */
#include "texteditembedded.h"

#include "keyboard.h"

#include <QMessageBox>
#include <QPushButton>

Keyboard *TextEditEmbedded::sharedKeyboard()
{
    static Keyboard *keyboard = nullptr;
    if (!keyboard)
        keyboard = Keyboard::createKeyboard(Keyboard::FullsizeKeyboard);
    return keyboard;
}

QString TextEditEmbedded::placeholder()
{
    return QStringLiteral("Описание рецепта отсутствует. Для добавления описания нажмите на это поле.");
}

TextEditEmbedded::TextEditEmbedded(QWidget *parent) : QTextEdit(parent)
{
    setFocusPolicy(Qt::NoFocus);
    m_keyboard = sharedKeyboard();
    // Within one thread this connection is direct, so enterText returns only after applyText has
    // finished, including its question.
    connect(this, &TextEditEmbedded::textEntered, this, &TextEditEmbedded::applyText);
}

void TextEditEmbedded::mousePressEvent(QMouseEvent *)
{
    if (QWidget *p = parentWidget())
        p->setFocus(Qt::OtherFocusReason);
    if (!m_keyboard)
        return;
    // The placeholder stands for "no description", so editing starts from an empty text instead of
    // the hint.
    QString current = toPlainText();
    if (current == placeholder())
        current.clear();
    m_keyboard->edit(this, m_description, current);
}

void TextEditEmbedded::enterText(QString text)
{
    emit textEntered(text);
}

void TextEditEmbedded::applyText(QString text)
{
    // Done before the comparison, so accepting an empty text over the placeholder counts as no
    // change.
    if (text.isEmpty())
        text = placeholder();
    const QString current = toPlainText();
    if (text == current)
        return;
    // Replacing the placeholder loses nothing, so the first description is taken without a
    // question.
    if (current != placeholder()) {
        QMessageBox box(this);
        box.setFont(font());
        box.setTextFormat(Qt::RichText);
        box.setIcon(QMessageBox::Question);
        QPushButton *no = box.addButton(QStringLiteral("Нет"), QMessageBox::NoRole);
        QPushButton *yes = box.addButton(QStringLiteral("Да"), QMessageBox::YesRole);
        box.setDefaultButton(no);
        box.setWindowTitle(QStringLiteral("Описание рецепта"));
        box.setText(QStringLiteral("Изменить описание рецепта"));
        box.exec();
        if (box.clickedButton() != yes)
            return;
    }
    // Plain text: a typed '<' must not turn the description into markup.
    setPlainText(text);
    emit descriptionChanged(text);
}
