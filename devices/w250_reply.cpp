// What the doser's answers change on its screen beyond the bound fields.
#include "w250.h"

#include "kvel21command.h"
#include "tracelog.h"
#include "ui_w250.h"

void W250::handleReply(const KVEL21DataPacket &packet, quint32, quint32)
{
    const bool works = packet.status & 0x02;
    ui->handControlFrame->setVisible(works); // covers the hand buttons while the doser works
    ui->isworkingLabel->setText(works ? tr("работа") : tr("останов"));
    textPalette.setColor(QPalette::WindowText, works ? QColor(25, 140, 25) : QColor(0, 0, 0));
    ui->isworkingLabel->setPalette(textPalette);

    ui->gpuStateLabel->setText((packet.status & 0x10) ? tr("ГПУ пустое, готов к набору дозы")
                                                      : tr("ГПУ с продуктом, разгрузка обязательна"));

    // The link's stand-in for a missing answer carries zeros, not the doser's
    // settings: reading them as decimals, unit or outputs would reconfigure the
    // screen and the packing on every lost poll.
    if (packet.replyKind == 2)
        return;

    const int v = int(packet.integerValue());
    switch (packet.code) {
    case 1:
        if (packet.index == 1) {
            softwareVersion = packet.fixedValue();
            softwareVersionString = QString::number(softwareVersion, 'g', 6);
        }
        break;
    case 49:
        if (packet.index == 0) {
            ui->label_3F00->setVisible(v == 0);
            ui->command3F00->setVisible(v == 0);
        }
        break;
    case 51:
        if (packet.index == 0)
            ui->w250RoughDownloadConfiguration->setVisible(v == 0);
        break;
    case 52:
        if (packet.index == 0)
            applyTriacRule(v, ui->command3500, true, ui->label_38, ui->command5600);
        break;
    case 53:
        if (packet.index == 0)
            applyTriacRule(v, ui->command3400, false, ui->label_37, ui->command5700);
        break;
    case 54:
        if (packet.index == 0) {
            const bool through = v == 3;
            if (through)
                ui->command3800->setCurrentIndex(0);
            ui->w250ThroughWeightConfiguration->setVisible(through);
            ui->workLineGroupBox->setVisible(!through);
        }
        break;
    case 64:
        if (packet.index == 0) {
            if (!weightDecimalsAligned || v != weightDecimalsValue)
                applyWeightDecimals(v);
        } else if (packet.index == 1) {
            totalWeightDecimals = v;
        }
        break;
    case 66:
        if (packet.index == 0)
            maxCapacityKnown = true;
        break;
    case 65:
        if (packet.index == 0) {
            if (v != weightUnit) {
                weightUnit = v;
                relabelWeightUnit(v);
            }
        } else if (packet.index == 1) {
            totalWeightUnit = v;
        }
        break;
    default:
        break;
    }
}

// TRIAC4 and TRIAC5 share the activators and the technological operation:
// "other" is the partner output, read anew at every step because the steps
// themselves may move it. Moving the partner's combo box writes nothing.
void W250::applyTriacRule(int v, QComboBox *other, bool withBlind, QWidget *techLabel, QWidget *techField)
{
    if (v == 0) {
        ui->downloadAttivatoreGroupBox->show();
        ui->w250AttivatoreConfiguration->show();
        if (other->currentIndex() == 0)
            other->setCurrentIndex(1);
    } else if (other->currentIndex() != 0) {
        ui->downloadAttivatoreGroupBox->hide();
    }

    if (v == 1) {
        ui->uploadAttivatoreGroupBox->show();
        ui->w250AttivatoreConfiguration->show();
        if (other->currentIndex() == 1)
            other->setCurrentIndex(0);
    } else if (other->currentIndex() != 1) {
        ui->uploadAttivatoreGroupBox->hide();
    }

    if (v > 1 && other->currentIndex() > 1)
        ui->w250AttivatoreConfiguration->hide();

    if (withBlind)
        ui->w250BlindConfiguration->setVisible(v == 2);

    if (v == 4) {
        techLabel->show();
        techField->show();
        ui->w250TechOperationConfiguration->show();
    } else {
        techLabel->hide();
        techField->hide();
        if (other->currentIndex() != 4)
            ui->w250TechOperationConfiguration->hide();
    }
}

void W250::applyWeightDecimals(int decimals)
{
    weightDecimalsValue = decimals;
    weightDecimalsAligned = true;
    const int dataType = (decimals >= 1 && decimals <= 3) ? decimals : 0;
    for (Command *command : std::as_const(commandSet)) {
        auto *own = dynamic_cast<KVEL21Command *>(command);
        if (!own) {
            logLine("ADC::replyPacketReceived dynamic_cast<const KVEL21Command *> KVEL21command ERROR\n");
            continue;
        }
        if (own->dataType == 4)
            continue;
        // Codes 80..95 are times and percentages with formats of their own;
        // 90 and 91 among them are weights.
        const int code = own->commandCode;
        if ((code & 0x50) == 0x50 && code != 90 && code != 91)
            continue;
        own->dataType = dataType;
    }
}

void W250::relabelWeightUnit(int unit)
{
    QString text;
    switch (unit) {
    case 0:
        text = tr("г");
        break;
    case 1:
        text = tr("кг");
        break;
    case 2:
        text = tr("т");
        break;
    default:
        return;
    }
    for (QWidget *widget : std::as_const(boundWidgets)) {
        auto *label = qobject_cast<QLabel *>(widget);
        if (label && label->accessibleName() == QLatin1String("weight_label"))
            label->setText(text);
    }
}
