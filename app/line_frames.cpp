// Line: a doser frame per doser of the line; the form holds the first.
#include "line.h"
#include "ui_line.h"

#include "lineeditembedded.h"

#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QMetaProperty>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextBrowser>

namespace {

// The form's name of a frame's widget, on the form's own and on its copies.
const char *const formNameProperty = "formName";

// The batch time is the line's, not a doser's: it stays out of the copies.
bool isLineWidget(const QWidget *w)
{
    return w->objectName() == QLatin1String("label_35") || w->objectName() == QLatin1String("totalWorkTime");
}

// A copy of one of the form frame's widgets: every property the form sets,
// the text or the picture last, as a label takes only one of them.
QWidget *copyOf(QWidget *source, QWidget *parent)
{
    QWidget *copy = nullptr;
    if (qobject_cast<LineEditEmbedded *>(source))
        copy = new LineEditEmbedded(parent);
    else if (qobject_cast<QLabel *>(source))
        copy = new QLabel(parent);
    else
        return nullptr;
    const QMetaObject *meta = source->metaObject();
    for (int p = 0; p < meta->propertyCount(); ++p) {
        const QMetaProperty property = meta->property(p);
        const QByteArray name = property.name();
        if (!property.isWritable() || !property.isStored() || name == "objectName" || name == "visible"
            || name == "pixmap" || name == "text")
            continue;
        copy->setProperty(name.constData(), property.read(source));
    }
    if (auto *label = qobject_cast<QLabel *>(source)) {
        auto *copied = static_cast<QLabel *>(copy);
        const QPixmap picture = label->pixmap();
        if (picture.isNull())
            copied->setText(label->text());
        else
            copied->setPixmap(picture);
    } else {
        static_cast<LineEditEmbedded *>(copy)->setText(static_cast<LineEditEmbedded *>(source)->text());
    }
    copy->setHidden(source->isHidden());
    return copy;
}

QWidget *part(QGroupBox *frame, const char *formName)
{
    for (QWidget *w : frame->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
        if (w->property(formNameProperty).toByteArray() == formName)
            return w;
    return nullptr;
}

// A font of the widget's, made smaller until its line fits the height.
void fitFont(QWidget *w, int height)
{
    QFont font = w->font();
    const int frame = qobject_cast<LineEditEmbedded *>(w) ? 6 : 0;
    while (font.pointSize() > 8 && QFontMetrics(font).height() + frame > height)
        font.setPointSize(font.pointSize() - 1);
    w->setFont(font);
}

} // namespace

void Line::addDoserFrame(int i, int busAddress)
{
    const QString address = QString::number(busAddress);
    QGroupBox *form = ui->doserGroupBox_1;
    if (doserFrames.isEmpty()) {
        for (QWidget *w : form->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
            w->setProperty(formNameProperty, w->objectName().toLatin1());
        doserFrames.append(form);
    }
    QGroupBox *frame = form;
    if (i > 0) {
        frame = new QGroupBox(form->parentWidget());
        frame->setObjectName(QStringLiteral("doser%1_doserGroupBox_1").arg(address));
        frame->setFont(form->font());
        frame->setTitle(form->title());
        frame->setAccessibleName(form->accessibleName());
        for (QWidget *w : form->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
            if (isLineWidget(w))
                continue;
            QWidget *copy = copyOf(w, frame);
            if (!copy)
                continue;
            copy->setObjectName(QStringLiteral("doser%1_").arg(address) + w->objectName());
            copy->setProperty(formNameProperty, w->property(formNameProperty));
            if (auto *edit = qobject_cast<LineEditEmbedded *>(copy)) {
                lineEdits.append(edit);
            } else if (auto *label = qobject_cast<QLabel *>(copy)) {
                labels.append(label);
            }
        }
        groupBoxes.append(frame);
        doserFrames.append(frame);
        frame->show();
    }
    // The batch's progress across the frame's foot, under the last row and
    // thick enough to read from a distance; no field of the form moves for it.
    auto *progress = new QProgressBar(frame);
    progress->setObjectName(QStringLiteral("doserProgress_%1").arg(address));
    progress->setRange(0, 1000);
    progress->setValue(0);
    progress->setTextVisible(false);
    progress->setStyleSheet(QStringLiteral("QProgressBar { border: 1px solid #808080; background: #e6e6e6; }"
                                           "QProgressBar::chunk { background: #199619; }"));
    const QRect lastRow = ui->taskWeight_2->geometry();
    const int barTop = lastRow.bottom() + 9;
    progress->setGeometry(ui->label_6->x(), barTop, form->width() - 2 * ui->label_6->x(),
                          qMin(16, form->height() - barTop - 6));
    progress->show();

    // Every field of the frame is found by its role and this doser's bus address.
    frame->setAccessibleDescription(address);
    static const QRegularExpression doserWord(QStringLiteral("Дозатор \\d+"));
    for (QWidget *w : frame->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        if (isLineWidget(w) || w->accessibleName().isEmpty())
            continue;
        w->setAccessibleDescription(address);
        if (auto *edit = qobject_cast<LineEditEmbedded *>(w))
            edit->setDescription(edit->description().replace(doserWord, QStringLiteral("Дозатор ") + address));
    }
}

void Line::layOutDoserFrames()
{
    const int count = int(doserFrames.size());
    if (count < 2)
        return;

    // The batch time beside the message log, above it.
    const QRect log = ui->errorTextBrowser->geometry();
    const int timeHeight = 44;
    ui->label_35->setParent(ui->main_tab);
    ui->totalWorkTime->setParent(ui->main_tab);
    const int captionWidth = QFontMetrics(ui->label_35->font()).horizontalAdvance(ui->label_35->text()) + 12;
    ui->label_35->setGeometry(log.x(), log.y(), captionWidth, timeHeight);
    ui->totalWorkTime->setGeometry(log.x() + captionWidth, log.y(), 140, timeHeight);
    fitFont(ui->totalWorkTime, timeHeight);
    ui->label_35->show();
    ui->totalWorkTime->show();
    const int logTop = log.y() + timeHeight + 8;
    ui->errorTextBrowser->setGeometry(log.x(), logTop, log.width(), log.bottom() + 1 - logTop);
    const QRect up = ui->upDescrButton->geometry();
    const QRect down = ui->downDescrButton->geometry();
    const int buttonHeight = (down.bottom() + 1 - logTop - (down.y() - up.bottom() - 1)) / 2;
    ui->upDescrButton->setGeometry(up.x(), logTop, up.width(), buttonHeight);
    ui->downDescrButton->setGeometry(down.x(), down.bottom() + 1 - buttonHeight, down.width(), buttonHeight);

    // On a line of several a doser is left out of the batch by its frame's
    // check box; the frame unchecked shows it so. Only while no batch is open.
    for (QGroupBox *frame : std::as_const(doserFrames)) {
        const int id = frame->accessibleDescription().toInt();
        frame->setCheckable(true);
        frame->setChecked(lineController->doserInfo(lineController->doserIndexByBusAddress(id)).included);
        connect(frame, &QGroupBox::clicked, this, [this, frame, id](bool checked) {
            // A batch keeps its dosers until it is closed.
            if (lineController->currentLineState() != STOP_STATE || !lineController->currentTask().isEmpty()) {
                frame->setChecked(!checked);
                return;
            }
            SetDoserEnable(id, checked);
        });
    }

    // The frames one under the other in the form frame's place, each with
    // three rows: the weights ordered, the tolerances, the weights made.
    const QRect place = ui->doserGroupBox_1->geometry();
    const int gap = 6;
    const int height = (place.height() - gap * (count - 1)) / count;
    const int titleHeight = QFontMetrics(ui->doserGroupBox_1->font()).height() + 4;
    const int barHeight = 12;
    const int pitch = (height - titleHeight - 4 - barHeight - 4) / 3;
    const int rowHeight = pitch - 2;
    const char *const rows[3][8] = {
        {"label_5", "taskWeight_1", "weightlabel_1", "label_7", "doseWeight_2", "weightlabel_2", nullptr},
        {"label_8", "label_1", "doseFaultPlus_1", "label_2", "doseFaultMinus_1", "weightlabel_3", nullptr},
        {"label_9", "weightInHopper_1", "weightlabel_4", "label_6", "taskWeight_2", "weightlabel_5", nullptr},
    };
    for (int k = 0; k < count; ++k) {
        QGroupBox *frame = doserFrames.at(k);
        frame->setGeometry(place.x(), place.y() + k * (height + gap), place.width(), height);
        for (int r = 0; r < 3; ++r) {
            QList<QWidget *> row; // in the row's order, left to right
            QList<QWidget *> captions;
            QList<QWidget *> fields;
            for (const char *name : rows[r]) {
                if (!name)
                    break;
                QWidget *w = part(frame, name);
                if (!w)
                    continue;
                fitFont(w, rowHeight);
                row << w;
                (qobject_cast<LineEditEmbedded *>(w) ? fields : captions) << w;
            }
            // Captions take what their text needs (a unit its longest, "кг"); the fields share the rest.
            const auto needs = [](QWidget *w) {
                const QFontMetrics fm(w->font());
                if (w->objectName().contains(QLatin1String("weightlabel")))
                    return qMax(fm.horizontalAdvance(QStringLiteral("кг")), fm.horizontalAdvance(QStringLiteral("--"))) + 8;
                return fm.horizontalAdvance(static_cast<QLabel *>(w)->text()) + 8;
            };
            int captionsWidth = 0;
            for (QWidget *w : std::as_const(captions))
                captionsWidth += needs(w);
            const int spacing = 4;
            const int inner = place.width() - 16;
            const int used = captionsWidth + spacing * int(captions.size() + fields.size() - 1);
            const int fieldWidth = fields.isEmpty() ? 0 : (inner - used) / int(fields.size());
            int x = 8;
            const int y = titleHeight + 2 + r * pitch;
            for (QWidget *w : std::as_const(row)) {
                const int width = qobject_cast<LineEditEmbedded *>(w) ? fieldWidth : needs(w);
                w->setGeometry(x, y, width, rowHeight);
                x += width + spacing;
            }
        }
        if (auto *bar = frame->findChild<QProgressBar *>())
            bar->setGeometry(8, titleHeight + 2 + 3 * pitch + 2, place.width() - 16, barHeight);
        // The working and error lamps in the title row, at its right end.
        const int lamp = titleHeight - 6;
        if (QWidget *w = part(frame, "work_1"))
            w->setGeometry(place.width() - 2 * lamp - 14, 2, lamp, lamp);
        if (QWidget *w = part(frame, "error_1"))
            w->setGeometry(place.width() - lamp - 8, 2, lamp, lamp);
    }
}
