#pragma once

#include "embeddedcommandinterface.h"

#include <QComboBox>

#include "command.h"

// A choice list whose chosen index is the value of a device command.
class ComboBoxEmbedded : public QComboBox, public EmbeddedCommandInterface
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

    uint address0() const { return m_address[0]; }
    uint address1() const { return m_address[1]; }
    uint address2() const { return m_address[2]; }
    uint address3() const { return m_address[3]; }
    void setAddress0(uint value) { m_address[0] = value; }
    void setAddress1(uint value) { m_address[1] = value; }
    void setAddress2(uint value) { m_address[2] = value; }
    void setAddress3(uint value) { m_address[3] = value; }

    QString description() const { return m_description; }
    void setDescription(const QString &text) { m_description = text; }

signals:
    void commandEntered(const Command *command, QString data);
    void commandEntered(const Command *command, QString data, uint address0, uint address1, uint address2,
                        uint address3);
    void textEntered(QString index, QString accessable_name, QString accessable_description);

private slots:
    void comboBoxActivated(int index);

private:
    uint m_address[4] = {0, 0, 0, 0};
    QString m_description;
};
