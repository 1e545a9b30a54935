// Line: a doser frame per doser of the line; the form holds the first.
#include "line.h"
#include "ui_line.h"

#include "doserframe.h"
#include "lineeditembedded.h"

#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QTextBrowser>

void Line::addDoserFrame(int i, int busAddress)
{
    DoserFrame *frame = ui->doserGroupBox_1;
    if (i == 0) {
        frame->setDoser(busAddress);
    } else {
        // Made from the form, not from the first frame, which may show its doser by now.
        const QString prefix = QStringLiteral("doser%1_").arg(busAddress);
        frame = new DoserFrame(ui->main_tab);
        frame->setObjectName(prefix + ui->doserGroupBox_1->objectName());
        frame->setDoser(busAddress, prefix);
        frame->show();
    }
    doserFrames.append(frame);
    connect(frame, &DoserFrame::weightEntered, this,
            [this, busAddress](int role, const QString &text) { enterDoserWeight(busAddress, role, text); });
}

DoserFrame *Line::frameOf(int busAddress) const
{
    for (DoserFrame *frame : doserFrames)
        if (frame->busAddress() == busAddress)
            return frame;
    return nullptr;
}

void Line::layOutDoserFrames()
{
    const int count = int(doserFrames.size());
    if (count < 2)
        return;

    // The batch time beside the message log, above it.
    const QRect log = ui->errorTextBrowser->geometry();
    const int timeHeight = 44;
    const int captionWidth = QFontMetrics(ui->label_35->font()).horizontalAdvance(ui->label_35->text()) + 12;
    ui->label_35->setGeometry(log.x(), log.y(), captionWidth, timeHeight);
    ui->totalWorkTime->setGeometry(log.x() + captionWidth, log.y(), 140, timeHeight);
    fitFontToHeight(ui->totalWorkTime, timeHeight);
    const int logTop = log.y() + timeHeight + 8;
    ui->errorTextBrowser->setGeometry(log.x(), logTop, log.width(), log.bottom() + 1 - logTop);
    const QRect up = ui->upDescrButton->geometry();
    const QRect down = ui->downDescrButton->geometry();
    const int buttonHeight = (down.bottom() + 1 - logTop - (down.y() - up.bottom() - 1)) / 2;
    ui->upDescrButton->setGeometry(up.x(), logTop, up.width(), buttonHeight);
    ui->downDescrButton->setGeometry(down.x(), down.bottom() + 1 - buttonHeight, down.width(), buttonHeight);

    // On a line of several a doser is left out of the batch by its frame's
    // check box; the frame unchecked shows it so. Only while no batch is open.
    for (DoserFrame *frame : std::as_const(doserFrames)) {
        const int id = frame->busAddress();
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

    // The frames one under the other in the form frame's place.
    const QRect place = ui->doserGroupBox_1->geometry();
    const int gap = 6;
    const int height = (place.height() - gap * (count - 1)) / count;
    for (int k = 0; k < count; ++k) {
        DoserFrame *frame = doserFrames.at(k);
        frame->setGeometry(place.x(), place.y() + k * (height + gap), place.width(), height);
        frame->layOutRows();
    }
}
