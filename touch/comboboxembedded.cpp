#include "comboboxembedded.h"

#include "kvel21command.h"

ComboBoxEmbedded::ComboBoxEmbedded(QWidget *parent) : QComboBox(parent)
{
    setFocusPolicy(Qt::NoFocus);
    // Activation, not change: choosing the current entry again is sent again.
    connect(this, &QComboBox::activated, this, &ComboBoxEmbedded::comboBoxActivated);
}

void ComboBoxEmbedded::comboBoxActivated(int index)
{
    const QString text = QStringLiteral("%1").arg(index);
    emit commandEntered(command(), text);
    emit commandEntered(command(), text, m_address[0], m_address[1], m_address[2], m_address[3]);
    emit textEntered(text, accessibleName(), accessibleDescription());
}
