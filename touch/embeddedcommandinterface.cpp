/*
 * Holds a widget's command settings twice, as own members and inside the descriptor. The setters
 * for code, parameter and data type update both, and setProtocol rebuilds the descriptor from the
 * members, so these properties may be set in any order.
 */
#include "embeddedcommandinterface.h"

EmbeddedCommandInterface::EmbeddedCommandInterface()
{
    setProtocol(Command_Types::KVEL_2_PROTOCOL);
}

void EmbeddedCommandInterface::setProtocol(Command_Types::ProtocolType protocol)
{
    m_protocol = protocol;
    m_command = KVEL21Command(m_commandCode, m_commandParam, false, 0, 0, 0, m_dataType,
                              KVEL21Command::UNCNOWNCOMANDTYPE, 0, QString());
}

void EmbeddedCommandInterface::setDataType(int dataType)
{
    m_dataType = dataType;
    m_command.dataType = dataType;
}

void EmbeddedCommandInterface::setCommandCode(uint code)
{
    // Only the low 8 bits are kept: 256 becomes 0.
    m_commandCode = quint8(code);
    m_command.commandCode = m_commandCode;
}

void EmbeddedCommandInterface::setCommandCodeParam(uint param)
{
    m_commandParam = quint8(param);
    m_command.commandParam = m_commandParam;
}

void EmbeddedCommandInterface::setCommandData(const QString &data)
{
    m_commandData = data;
    m_commandValue = enteredValue(data);
}

double EmbeddedCommandInterface::enteredValue(const QString &text)
{
    return text.toDouble(); // 0 when it is not a number
}
