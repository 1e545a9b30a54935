#pragma once

#include <QGroupBox>

#include <memory>

class LineEditEmbedded;
class QLabel;

namespace Ui {
class DoserFrame;
}

// One doser's frame on the main page: its batch and portion weights, the
// tolerances, what is in its hopper and what it has done, the units, the
// working and error lamps and the batch's progress. The window's first frame
// is the form's own (doserGroupBox_1); every other is made from the same form.
class DoserFrame : public QGroupBox
{
    Q_OBJECT

public:
    explicit DoserFrame(QWidget *parent = nullptr);
    ~DoserFrame() override;

    // The frame becomes the doser's at this bus address: the widgets of a role
    // say whose they are, the keyboard names the doser, the progress shows.
    // namePrefix goes before every widget's name, so that a frame after the
    // first keeps the window's names unique; the frame's own name is the window's.
    void setDoser(int busAddress, const QString &namePrefix = QString());
    int busAddress() const { return address; }

    // The weight field of a role: 3 in the hopper, 4 the batch, 5 the portion,
    // 6 and 7 the tolerances, 8 done; null for any other.
    LineEditEmbedded *field(int role) const;

    void showWeights(const QString &inHopper, const QString &done);
    void showUnit(const QString &unit);
    void showWorking(bool working);
    void showError(bool shown);
    // What the doser has done of its batch weight, 0 to 1.
    void showProgress(double part);
    // A doser out of the batch takes no batch or portion weight.
    void showIncluded(bool included);
    // The batch, portion and tolerance fields open to the operator, or closed.
    void allowEntries(bool allow);

    // On a line of several: three rows in the frame's present size, the
    // captions as wide as their text, the lamps in the title row.
    void layOutRows();

signals:
    // The operator's entry in a field of role 4 to 7.
    void weightEntered(int role, const QString &text);

private:
    QList<QLabel *> units() const;

    std::unique_ptr<Ui::DoserFrame> ui;
    int address = 1;
};

// The widget's font made smaller until its line (and a field's frame) fits the height.
void fitFontToHeight(QWidget *widget, int height);
