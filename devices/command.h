#pragma once

#include <QWidget>

// A device command descriptor: code and parameter, packing, description, the
// last value read and the flags that decide when the engine reads or writes it.
// A widget by inheritance only; it is never shown.
class Command : public QWidget
{
    Q_OBJECT
public:
    Command(quint8 commandCode, quint8 commandParam, bool inRecipe, double x1, double x2, double x3,
            int dataType, quint8 attribute, const QString &description, QWidget *parent = nullptr);
    Command(const Command &other);
    Command &operator=(const Command &other);

    virtual int key() const { return commandCode * 256 + commandParam; }

    quint8 commandCode = 0;
    quint8 commandParam = 0;
    int dataType = 8;
    QString description;
    double value = 0;
    bool inRecipe = false;
    bool enabled = true;
    bool readOnUpdate = true;

protected:
    // Copies what every descriptor copy takes; the flags are the caller's choice.
    void copyCommonFields(const Command &other);

private:
    double x1 = 0, x2 = 0, x3 = 0; // carried along, read by nothing
    quint8 attribute = 0;
};
