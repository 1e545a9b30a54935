#pragma once

#include "command_types.h"
#include "kvel21command.h"

#include <QString>

// The command binding of a touch widget. The widget carries one descriptor and
// sends it with every command signal; a device looks its own descriptor up by
// the code and parameter carried here.
class EmbeddedCommandInterface
{
public:
    EmbeddedCommandInterface();

    Command_Types::ProtocolType protocol() const { return m_protocol; }
    // Replaces the descriptor by a fresh look-up one for the current code and parameter.
    void setProtocol(Command_Types::ProtocolType protocol);

    int dataType() const { return m_dataType; }
    void setDataType(int dataType);

    uint commandCode() const { return m_commandCode; }
    void setCommandCode(uint code);

    uint commandCodeParam() const { return m_commandParam; }
    void setCommandCodeParam(uint param);

    // The value a button sends, as the form gives it and as the number it is.
    QString commandData() const { return m_commandData; }
    void setCommandData(const QString &data);
    double commandValue() const { return m_commandValue; }

    // The descriptor carried by the widget's command signals.
    const KVEL21Command *command() const { return &m_command; }

    // An entry as the number it is written as: text that is not a number is 0.
    static double enteredValue(const QString &text);

private:
    Command_Types::ProtocolType m_protocol = Command_Types::KVEL_2_PROTOCOL;
    int m_dataType = Command_Types::INTEGER;
    KVEL21Command m_command = KVEL21Command::lookup(0, 0);
    quint8 m_commandCode = 0;
    quint8 m_commandParam = 0;
    QString m_commandData;
    double m_commandValue = 0;
};
