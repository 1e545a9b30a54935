/*
 * Keeps a whole bit mask, changes one bit per click and sends the full value.
 */
#include "checkboxembedded.h"

CheckBoxEmbedded::CheckBoxEmbedded(QWidget *parent) : QCheckBox(parent)
{
    setFocusPolicy(Qt::NoFocus);
    connect(this, &QCheckBox::stateChanged, this, &CheckBoxEmbedded::currentStateChangedSlot);
}

void CheckBoxEmbedded::currentStateChangedSlot(int state)
{
    // The index wraps at 32, as a wider shift is undefined: 33 acts on bit 1.
    const uint bit = 1u << (m_controlledBit & 31);
    if (state == Qt::Checked)
        m_mask |= bit;
    else if (state == Qt::Unchecked)
        m_mask &= ~bit;
    else
        return;
    emit commandEntered(command(), double(m_mask));
    emit maskChanged(m_mask);
}

void CheckBoxEmbedded::setItChecked(uint value)
{
    // Disconnected so that setChecked() does not send the device's own value back.
    disconnect(this, &QCheckBox::stateChanged, this, &CheckBoxEmbedded::currentStateChangedSlot);
    m_mask = value;
    setChecked((value >> (m_controlledBit & 31)) & 1u);
    connect(this, &QCheckBox::stateChanged, this, &CheckBoxEmbedded::currentStateChangedSlot);
}
