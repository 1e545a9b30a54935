#pragma once

#include "embeddedaddress.h"
#include "embeddedcommandinterface.h"

#include <QPushButton>

class QMessageBox;

// A button that sends a fixed command value, optionally after a confirmation.
class PushButtonEmbedded : public QPushButton, public EmbeddedCommandInterface,
      public EmbeddedAddress
{
    Q_OBJECT
    Q_PROPERTY(Command_Types::ProtocolType Protocol READ protocol WRITE setProtocol)
    Q_PROPERTY(Command_Types::DataType Datatype READ datatype WRITE setDatatype)
    Q_PROPERTY(uint CommandCode READ commandCode WRITE setCommandCode)
    Q_PROPERTY(uint CommandCodeParam READ commandCodeParam WRITE setCommandCodeParam)
    Q_PROPERTY(QString CommandData READ commandData WRITE setCommandData)
    Q_PROPERTY(uint Address0 READ address0 WRITE setAddress0)
    Q_PROPERTY(uint Address1 READ address1 WRITE setAddress1)
    Q_PROPERTY(uint Address2 READ address2 WRITE setAddress2)
    Q_PROPERTY(uint Address3 READ address3 WRITE setAddress3)
    Q_PROPERTY(bool confirmEnable READ confirmEnable WRITE setConfirmEnable)
    Q_PROPERTY(QString confirmMessage READ confirmMessage WRITE setConfirmMessage)

public:
    explicit PushButtonEmbedded(QWidget *parent = nullptr);

    // The base class holds the value; the cast only gives it the enum type that the Datatype
    // property needs.
    Command_Types::DataType datatype() const { return Command_Types::DataType(dataType()); }
    void setDatatype(Command_Types::DataType type) { setDataType(type); }

    bool confirmEnable() const { return m_confirmEnable; }
    void setConfirmEnable(bool on) { m_confirmEnable = on; }
    QString confirmMessage() const { return m_confirmMessage; }
    void setConfirmMessage(const QString &text) { m_confirmMessage = text; }

    // The question asked before sending when confirmEnable is set.
    QMessageBox *confirmationBox() const { return m_confirmBox; }

signals:
    // One click emits this form and the one with addresses in turn, so a receiver connected to
    // both gets the command twice.
    void commandEntered(const Command *command, double value);
    void commandEntered(const Command *command, double value, uint address0, uint address1, uint address2,
                        uint address3);
    void commandEntered(QString accessable_name, QString accessable_description);
    // This name hides the inherited clicked(bool): connecting to PushButtonEmbedded::clicked gives
    // the signal that follows a granted confirmation, while QAbstractButton::clicked fires before
    // the question is asked.
    void clicked(uint address0, uint address1, uint address2, uint address3);

private slots:
    void clickedSlot();
    void confirmationAnswered();

private:
    void send();

    // A child of the button, built once in the constructor and deleted with it; its texts are set
    // again before each question.
    QMessageBox *m_confirmBox;
    // Sending requires exactly this button to have been clicked, so any other way of closing the
    // box counts as a refusal.
    QAbstractButton *m_acceptButton;
    QAbstractButton *m_rejectButton;
    bool m_confirmEnable = false;
    QString m_confirmMessage;
};
