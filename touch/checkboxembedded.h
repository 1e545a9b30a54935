#pragma once

#include "embeddedcommandinterface.h"

#include <QCheckBox>


// A check box that controls one bit of a device command's bit mask.
class CheckBoxEmbedded : public QCheckBox, public EmbeddedCommandInterface
{
    Q_OBJECT
    Q_PROPERTY(Command_Types::ProtocolType Protocol READ protocol WRITE setProtocol)
    Q_PROPERTY(uint CommandCode READ commandCode WRITE setCommandCode)
    Q_PROPERTY(uint CommandCodeParam READ commandCodeParam WRITE setCommandCodeParam)
    Q_PROPERTY(QString Description READ description WRITE setDescription)
    Q_PROPERTY(uint ControlledBit READ controlledBit WRITE setControlledBit)

public:
    explicit CheckBoxEmbedded(QWidget *parent = nullptr);

    QString description() const { return m_description; }
    void setDescription(const QString &text) { m_description = text; }

    uint controlledBit() const { return m_controlledBit; }
    void setControlledBit(uint bit) { m_controlledBit = bit; }

    // The last whole bit-mask value, from the device or from the user's clicks.
    uint mask() const { return m_mask; }

public slots:
    // Shows a value read from the device without writing it back.
    void setItChecked(uint value);

signals:
    void commandEntered(const Command *command, double value);
    void maskChanged(uint mask);

private slots:
    void currentStateChangedSlot(int state);

private:
    QString m_description;
    uint m_controlledBit = 0;
    uint m_mask = 0;
};
