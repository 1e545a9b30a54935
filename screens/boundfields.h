#pragma once

#include <QHash>
#include <QList>
#include <QString>

class QWidget;

// The touch fields of a page that show a device's values, found by the
// command code and parameter each carries: a line edit shows the value's
// text, a combo box its choice, a check box its bit of the choice.
class BoundFields
{
public:
    // Takes the fields among the page's children as they are now.
    void collect(const QWidget *page);
    // Shows a decoded value (KVEL21Device::valueChanged) in its fields; a value
    // from the device is shown, never written back.
    void show(int key, const QString &text, int selection) const;

private:
    QHash<int, QList<QWidget *>> fieldsByKey; // by command key, code × 256 + param
};
