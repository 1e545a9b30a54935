#include "comboboxembedded.h"

ComboBoxEmbedded::ComboBoxEmbedded(QWidget *parent) : QComboBox(parent)
{
    setFocusPolicy(Qt::NoFocus);
    // Activation, not change: choosing the current entry again is sent again.
    connect(this, &QComboBox::activated, this, &ComboBoxEmbedded::comboBoxActivated);
}

void ComboBoxEmbedded::comboBoxActivated(int index)
{
    emit commandEntered(command(), double(index));
    emit commandEntered(command(), double(index), m_address[0], m_address[1], m_address[2], m_address[3]);
    emit textEntered(QStringLiteral("%1").arg(index), accessibleName(), accessibleDescription());
}
