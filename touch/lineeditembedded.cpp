#include "lineeditembedded.h"

#include <QMouseEvent>
#include <QRegularExpression>

Keyboard *LineEditEmbedded::sharedKeyboard(Keyboard::Type type)
{
    // Kept for the life of the process: every line edit opens the same two dialogs.
    static Keyboard *numeric = nullptr;
    static Keyboard *fullsize = nullptr;
    switch (type) {
    case Keyboard::NumericKeyboard:
        if (!numeric)
            numeric = Keyboard::createKeyboard(Keyboard::NumericKeyboard);
        return numeric;
    case Keyboard::FullsizeKeyboard:
        if (!fullsize)
            fullsize = Keyboard::createKeyboard(Keyboard::FullsizeKeyboard);
        return fullsize;
    default:
        // A type without a dialog yields null, which makes mouseReleaseEvent stop before opening
        // anything.
        return nullptr;
    }
}

LineEditEmbedded::LineEditEmbedded(QWidget *parent) : QLineEdit(parent)
{
    setFocusPolicy(Qt::NoFocus);
    // Both palettes are captured once, here, so a palette set later from outside is replaced by
    // the next setReadOnlyMode call.
    m_normalPalette = palette();
    m_readOnlyPalette = m_normalPalette;
    const QColor window = m_normalPalette.color(QPalette::Window);
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        m_readOnlyPalette.setColor(group, QPalette::Base, window);
    setReadOnlyMode(false);
    setKeyboardType(Keyboard::NumericKeyboard);
    setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
}

void LineEditEmbedded::setKeyboardType(Keyboard::Type type)
{
    m_keyboardType = type;
    m_keyboard = sharedKeyboard(type);
}

void LineEditEmbedded::setReadOnlyMode(bool on)
{
    m_readOnlyMode = on;
    setPalette(on ? m_readOnlyPalette : m_normalPalette);
}

void LineEditEmbedded::mouseReleaseEvent(QMouseEvent *)
{
    if (QWidget *p = parentWidget())
        p->setFocus(Qt::OtherFocusReason);
    if (m_readOnlyMode || !m_keyboard)
        return;
    // The dialog is shared with fields that may use another echo mode, so the mode is passed on at
    // each opening.
    m_keyboard->setEchoMode(echoMode());
    m_keyboard->edit(this, m_description, text());
}

void LineEditEmbedded::enterText(QString text)
{
    if (protocol() != Command_Types::NONE_PROTOCOL) {
        static const QRegularExpression whiteSpace(QStringLiteral("\\s"));
        QString cleaned = text;
        cleaned.remove(whiteSpace);
        const double value = enteredValue(cleaned);
        emit commandEntered(command(), value);
        emit commandEntered(command(), value, m_address[0], m_address[1], m_address[2], m_address[3]);
        emit commandTextEntered(command(), cleaned);
    }
    emit textEdited(text);
    emit textEntered(text, accessibleName(), accessibleDescription());
}
