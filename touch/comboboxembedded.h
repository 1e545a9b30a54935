/*
 * Lets the user pick a list entry and sends its index, counted from 0, as the value of a command.
 * Each activation runs comboBoxActivated, which emits both forms of commandEntered and then
 * textEntered; code, parameter and addresses come from the two base classes.
 */
#pragma once

#include "embeddedaddress.h"
#include "embeddedcommandinterface.h"

#include <QComboBox>


// A choice list whose chosen index is the value of a device command.
class ComboBoxEmbedded : public QComboBox, public EmbeddedCommandInterface,
      public EmbeddedAddress
{
    Q_OBJECT
    Q_PROPERTY(Command_Types::ProtocolType Protocol READ protocol WRITE setProtocol)
    Q_PROPERTY(uint CommandCode READ commandCode WRITE setCommandCode)
    Q_PROPERTY(uint CommandCodeParam READ commandCodeParam WRITE setCommandCodeParam)
    Q_PROPERTY(uint Address0 READ address0 WRITE setAddress0)
    Q_PROPERTY(uint Address1 READ address1 WRITE setAddress1)
    Q_PROPERTY(uint Address2 READ address2 WRITE setAddress2)
    Q_PROPERTY(uint Address3 READ address3 WRITE setAddress3)
    Q_PROPERTY(QString Description READ description WRITE setDescription)

public:
    explicit ComboBoxEmbedded(QWidget *parent = nullptr);

    QString description() const { return m_description; }
    void setDescription(const QString &text) { m_description = text; }

signals:
    // Both overloads fire for one choice, so a receiver connected to both gets it twice.
    void commandEntered(const Command *command, double value);
    void commandEntered(const Command *command, double value, uint address0, uint address1, uint address2,
                        uint address3);
    // Carries the index as decimal text, not the entry's label.
    void textEntered(QString index, QString accessable_name, QString accessable_description);

private slots:
    void comboBoxActivated(int index);

private:
    QString m_description;
};
