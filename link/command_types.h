#pragma once

#include <QObject>

// Enum holder for the widgets' Protocol and Datatype properties.
class Command_Types : public QObject
{
    Q_OBJECT
public:
    enum ProtocolType { NONE_PROTOCOL = 0, W250_PROTOCOL = 1, KVEL_2_PROTOCOL = 2 };
    Q_ENUM(ProtocolType)

    // Packing of a value: 0..3 fixed point with that many decimals, 4 integer, 8 unset.
    enum DataType { FIXED_0 = 0, FIXED_1 = 1, FIXED_2 = 2, FIXED_3 = 3, INTEGER = 4, UNSET = 8 };
    Q_ENUM(DataType)
};
