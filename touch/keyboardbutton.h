#pragma once

#include <QPushButton>

class Keyboard;

// A character key: one character per keyboard mode, typed on press.
class KeyboardButton : public QPushButton
{
    Q_OBJECT
public:
    static constexpr int ModeCount = 13;

    explicit KeyboardButton(Keyboard *keyboard, QWidget *parent = nullptr);

    // Takes a 13-character definition block (modes 5..7 are never used).
    void setCharacters(const QString &block);
    QChar character(int mode) const;
    // Shows the character of the given mode as the key's label.
    void showMode(int mode);

protected:
    void mousePressEvent(QMouseEvent *event) override;

private:
    QChar m_characters[ModeCount];
    Keyboard *m_keyboard;
};
