#include "texteditembedded.h"

#include "keyboard.h"

#include <QHideEvent>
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
    if (text.isEmpty())
        text = placeholder();
    const QString current = toPlainText();
    if (text == current)
        return;
    if (current == placeholder()) {
        replaceText(text);
        return;
    }
    // One question at a time: the open one keeps its text and its answer.
    if (m_question)
        return;
    // Asked without a nested event loop: the kernel's timer runs on this
    // thread. The box is the question's own and goes with its answer.
    auto *box = new QMessageBox(this);
    m_question = box;
    box->setFont(font());
    box->setTextFormat(Qt::RichText);
    box->setIcon(QMessageBox::Question);
    QPushButton *no = box->addButton(QStringLiteral("Нет"), QMessageBox::NoRole);
    QPushButton *yes = box->addButton(QStringLiteral("Да"), QMessageBox::YesRole);
    box->setDefaultButton(no);
    box->setWindowTitle(QStringLiteral("Описание рецепта"));
    box->setText(QStringLiteral("Изменить описание рецепта"));
    connect(box, &QMessageBox::finished, this, [this, box, yes, text, current] {
        m_question.clear();
        box->deleteLater();
        // A description shown in the meantime (another recipe chosen) is not
        // the one the operator agreed to replace.
        if (box->clickedButton() != yes || toPlainText() != current)
            return;
        replaceText(text);
    });
    box->open();
}

// A question about a description no longer on screen (its dialog closed) is
// taken down unanswered.
void TextEditEmbedded::hideEvent(QHideEvent *event)
{
    QTextEdit::hideEvent(event);
    if (m_question && !event->spontaneous())
        m_question->reject();
}

void TextEditEmbedded::replaceText(const QString &text)
{
    // Plain text: a typed '<' must not turn the description into markup.
    setPlainText(text);
    emit descriptionChanged(text);
}
