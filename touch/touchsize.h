#pragma once

#include <QPushButton>

// A dialog button a finger hits at once and that takes no keyboard focus
// (there is no keyboard to move it with).
inline void makeTouchSized(QPushButton *button, int height = 52)
{
    button->setMinimumSize(160, height);
    button->setFocusPolicy(Qt::NoFocus);
}
