#include "pushbuttonembedded.h"

#include <QMessageBox>

PushButtonEmbedded::PushButtonEmbedded(QWidget *parent) : QPushButton(parent)
{
    setFocusPolicy(Qt::NoFocus);
    m_confirmBox = new QMessageBox(this);
    m_confirmBox->setIcon(QMessageBox::Warning);
    m_confirmBox->setWindowTitle(QStringLiteral(" "));
    m_acceptButton = m_confirmBox->addButton(QString(), QMessageBox::YesRole);
    m_rejectButton = m_confirmBox->addButton(QString(), QMessageBox::NoRole);
    // Sends when the finger is lifted on the button; sliding off the button
    // lifts it elsewhere and sends nothing, since the button drives the doser.
    connect(this, &QAbstractButton::clicked, this, &PushButtonEmbedded::clickedSlot);
    connect(m_confirmBox, &QMessageBox::finished, this, &PushButtonEmbedded::confirmationAnswered);
}

// The question is answered in a slot: the kernel's timer runs on this thread
// and must keep passing while the operator thinks.
void PushButtonEmbedded::clickedSlot()
{
    if (!m_confirmEnable) {
        send();
        return;
    }
    // A click that reaches the button while it is asking is the same command.
    if (m_confirmBox->isVisible())
        return;
    m_acceptButton->setText(tr("продолжить"));
    m_rejectButton->setText(tr("отмена"));
    m_confirmBox->setText(m_confirmMessage);
    m_confirmBox->open();
}

void PushButtonEmbedded::confirmationAnswered()
{
    if (m_confirmBox->clickedButton() == m_acceptButton)
        send();
}

void PushButtonEmbedded::send()
{
    if (protocol() != Command_Types::NONE_PROTOCOL) {
        emit commandEntered(command(), commandValue());
        emit commandEntered(command(), commandValue(), m_address[0], m_address[1], m_address[2], m_address[3]);
    }
    emit clicked(m_address[0], m_address[1], m_address[2], m_address[3]);
    emit commandEntered(accessibleName(), accessibleDescription());
}
