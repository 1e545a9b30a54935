/*
 * Shows one doser's values in the form's widgets and passes the operator's weight entries on.
 * Numbered roles tie the fields to the rest of the window: field() maps a role to its line edit,
 * and the constructor, setDoser() and allowEntries() all go through it. Entries leave by
 * weightEntered() with their role, while the show methods write straight to the widgets and keep
 * no copy. layOutRows() places the widgets by hand from the frame's present size, so it has to run
 * again after a resize.
 */
#include "doserframe.h"
#include "ui_doserframe.h"

#include "lineeditembedded.h"

#include <QFontMetrics>
#include <QLabel>
#include <QProgressBar>
#include <QRegularExpression>

DoserFrame::DoserFrame(QWidget *parent)
    : QGroupBox(parent)
    , ui(std::make_unique<Ui::DoserFrame>())
{
    ui->setupUi(this);
    // The role is captured by value, since the loop variable is gone when text arrives. Roles 3
    // and 8 only display and are not connected.
    for (int role = 4; role <= 7; ++role)
        connect(field(role), &LineEditEmbedded::textEntered, this,
                [this, role](const QString &text) { emit weightEntered(role, text); });
}

// Defined here because the header only forward-declares Ui::DoserFrame, and unique_ptr needs the
// complete type to delete it.
DoserFrame::~DoserFrame() = default;

void DoserFrame::setDoser(int busAddress, const QString &namePrefix)
{
    address = busAddress;
    const QString id = QString::number(busAddress);
    // The prefix is added to the present name, so a second call with a prefix would add it again.
    if (!namePrefix.isEmpty())
        for (QWidget *w : findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
            w->setObjectName(namePrefix + w->objectName());
    // Named after the prefix loop, so the bar's name carries the address alone: address 3 gives
    // doserProgress_3.
    ui->doserProgress_1->setObjectName(QStringLiteral("doserProgress_") + id);
    ui->doserProgress_1->show();

    // Every widget of a role is found by it and by this doser's bus address.
    QList<QWidget *> roles = {this, ui->work_1, ui->error_1};
    for (QLabel *unit : units())
        roles << unit;
    // Matches any number, so a later call with another address still finds the word: for address
    // 12, "Дозатор 1" becomes "Дозатор 12".
    static const QRegularExpression doserWord(QStringLiteral("Дозатор \\d+"));
    for (int role = 3; role <= 8; ++role) {
        LineEditEmbedded *edit = field(role);
        roles << edit;
        edit->setDescription(edit->description().replace(doserWord, QStringLiteral("Дозатор ") + id));
    }
    for (QWidget *w : std::as_const(roles))
        w->setAccessibleDescription(id);
}

LineEditEmbedded *DoserFrame::field(int role) const
{
    // Callers here use the result unchecked, so their loops must stay within 3 to 8.
    switch (role) {
    case 3: return ui->weightInHopper_1;
    case 4: return ui->taskWeight_1;
    case 5: return ui->doseWeight_2;
    case 6: return ui->doseFaultPlus_1;
    case 7: return ui->doseFaultMinus_1;
    case 8: return ui->taskWeight_2;
    default: return nullptr;
    }
}

QList<QLabel *> DoserFrame::units() const
{
    return {ui->weightlabel_1, ui->weightlabel_2, ui->weightlabel_3, ui->weightlabel_4, ui->weightlabel_5};
}

void DoserFrame::showWeights(const QString &inHopper, const QString &done)
{
    // Replies come several times a second; an unchanged text is not set again.
    if (ui->weightInHopper_1->text() != inHopper)
        ui->weightInHopper_1->setText(inHopper);
    if (ui->taskWeight_2->text() != done)
        ui->taskWeight_2->setText(done);
}

void DoserFrame::showUnit(const QString &unit)
{
    for (QLabel *label : units())
        label->setText(unit);
}

void DoserFrame::showWorking(bool working)
{
    ui->work_1->setVisible(working);
}

void DoserFrame::showError(bool shown)
{
    ui->error_1->setVisible(shown);
}

void DoserFrame::showProgress(double part)
{
    QProgressBar *bar = ui->doserProgress_1;
    // With a maximum of 100, a part of 0.456 shows 46, and 1.2 is held at 100.
    const int value = qBound(0, qRound(part * bar->maximum()), bar->maximum());
    if (bar->value() != value)
        bar->setValue(value);
}

void DoserFrame::showIncluded(bool included)
{
    if (isCheckable())
        setChecked(included);
    // Set after the check box, because QGroupBox enables or disables its children itself when its
    // check changes.
    ui->taskWeight_1->setEnabled(included);
    ui->doseWeight_2->setEnabled(included);
}

void DoserFrame::allowEntries(bool allow)
{
    for (int role = 4; role <= 7; ++role)
        field(role)->setEnabled(allow);
}

void DoserFrame::layOutRows()
{
    const int titleHeight = QFontMetrics(font()).height() + 4;
    const int barHeight = 12;
    // A height of 200 with a title of 24 leaves 156 for three rows: a pitch of 52, rows 50 high
    // and the bar at 184.
    const int pitch = (height() - titleHeight - 4 - barHeight - 4) / 3;
    const int rowHeight = pitch - 2;
    // Each row left to right: the weights ordered, the tolerances, the weights made.
    const QList<QList<QWidget *>> rows = {
        {ui->label_5, ui->taskWeight_1, ui->weightlabel_1, ui->label_7, ui->doseWeight_2, ui->weightlabel_2},
        {ui->label_8, ui->label_1, ui->doseFaultPlus_1, ui->label_2, ui->doseFaultMinus_1, ui->weightlabel_3},
        {ui->label_9, ui->weightInHopper_1, ui->weightlabel_4, ui->label_6, ui->taskWeight_2, ui->weightlabel_5},
    };
    const QList<QLabel *> unitLabels = units();
    // Captions take what their text needs (a unit its longest, "кг"); the fields share the rest.
    const auto needs = [&unitLabels](QWidget *w) {
        const QFontMetrics fm(w->font());
        if (unitLabels.contains(w))
            return qMax(fm.horizontalAdvance(QStringLiteral("кг")), fm.horizontalAdvance(QStringLiteral("--"))) + 8;
        return fm.horizontalAdvance(static_cast<QLabel *>(w)->text()) + 8;
    };
    const int spacing = 4;
    const int inner = width() - 16;
    for (int r = 0; r < int(rows.size()); ++r) {
        const QList<QWidget *> &row = rows.at(r);
        int captionsWidth = 0;
        int fields = 0;
        for (QWidget *w : row) {
            fitFontToHeight(w, rowHeight);
            if (qobject_cast<LineEditEmbedded *>(w))
                ++fields;
            else
                captionsWidth += needs(w);
        }
        const int used = captionsWidth + spacing * int(row.size() - 1);
        // An inner width of 324 with 120 of captions and five gaps of 4 leaves 184, so two fields
        // get 92 each.
        const int fieldWidth = fields == 0 ? 0 : (inner - used) / fields;
        int x = 8;
        const int y = titleHeight + 2 + r * pitch;
        for (QWidget *w : row) {
            const int width = qobject_cast<LineEditEmbedded *>(w) ? fieldWidth : needs(w);
            w->setGeometry(x, y, width, rowHeight);
            x += width + spacing;
        }
    }
    ui->doserProgress_1->setGeometry(8, titleHeight + 2 + 3 * pitch + 2, inner, barHeight);
    const int lamp = titleHeight - 6;
    ui->work_1->setGeometry(width() - 2 * lamp - 14, 2, lamp, lamp);
    ui->error_1->setGeometry(width() - lamp - 8, 2, lamp, lamp);
}

void fitFontToHeight(QWidget *widget, int height)
{
    QFont font = widget->font();
    const int frame = qobject_cast<LineEditEmbedded *>(widget) ? 6 : 0;
    // Only shrinks, and stops at 8 points even if the line is still too tall.
    while (font.pointSize() > 8 && QFontMetrics(font).height() + frame > height)
        font.setPointSize(font.pointSize() - 1);
    widget->setFont(font);
}
