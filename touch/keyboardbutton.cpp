/*
 * Stores one character per keyboard mode for a key, labels the key with the character of the mode
 * it is told to show, and reports a left press to the keyboard without waiting for the release.
 */
#include "keyboardbutton.h"

#include "keyboard.h"

#include <QMouseEvent>

KeyboardButton::KeyboardButton(Keyboard *keyboard, QWidget *parent)
    : QPushButton(parent), m_keyboard(keyboard)
{
    setFocusPolicy(Qt::NoFocus);
    setAutoDefault(false);
}

void KeyboardButton::setCharacters(const QString &block)
{
    for (int m = 0; m < ModeCount; ++m) {
        // Slots 5 to 7 become null characters whatever the block holds, and so do slots past its
        // end: an 8-character block fills modes 0 to 4 only.
        const bool unused = m >= Keyboard::EN_UNUSED_MODE_5 && m <= Keyboard::EN_UNUSED_MODE_7;
        m_characters[m] = (unused || m >= block.size()) ? QChar() : block.at(m);
    }
}

QChar KeyboardButton::character(int mode) const
{
    if (mode < 0 || mode >= ModeCount)
        return QChar();
    return m_characters[mode];
}

void KeyboardButton::showMode(int mode)
{
    const QChar c = character(mode);
    // A lone '&' would be taken as a mnemonic marker and vanish from the label.
    setText(c == QLatin1Char('&') ? QStringLiteral("&&") : QString(c));
}

void KeyboardButton::mousePressEvent(QMouseEvent *event)
{
    QPushButton::mousePressEvent(event);
    if (event->button() == Qt::LeftButton && m_keyboard)
        m_keyboard->characterKeyPressed(this);
}
