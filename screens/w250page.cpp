// The doser screen: its form, its binding to the W250 and what the doser's
// answers change on it beyond the bound fields.
#include "w250page.h"

#include "checkboxembedded.h"
#include "comboboxembedded.h"
#include "fixedvalue.h"
#include "lineeditembedded.h"
#include "pushbuttonembedded.h"
#include "ui_w250.h"
#include "w250.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QEvent>
#include <QLabel>
#include <QMessageBox>

namespace {

// Fields that write what the operator enters; the display-only fields
// command0000, command0000_1, command0008 and command0101 are left out.
const char *const writableFields[] = {
    "command2000", "command2100", "command2200", "command2C00", "command2F00", "command3100", "command3200",
    "command3300", "command3400", "command3500", "command3600", "command3700", "command3800", "command3900",
    "command3A00", "command3B00", "command3C00", "command3D00", "command3E00", "command3F00", "command4000",
    "command4200", "command4300", "command4400", "command4700", "command4900", "command4A00", "command4B00",
    "command4C00", "command5000", "command5100", "command5200", "command5300", "command5400", "command5500",
    "command5600", "command5700", "command5800", "command5900", "command6000", "command6100", "command6200",
};

// A field of this kind sends what the operator entered to the doser; false
// when the field is of another kind.
template <class Field>
bool connectEntry(QWidget *widget, W250 *doser)
{
    auto *field = qobject_cast<Field *>(widget);
    if (!field)
        return false;
    QObject::connect(field, qOverload<const Command *, double>(&Field::commandEntered), doser,
                     [doser](const Command *command, double value) { doser->setDeviceData(command, value); });
    return true;
}

// The doser packs a typed value with its own descriptor's decimals. The text
// is rounded to them here, once and straight from its digits, and the number
// sent on is that rounded value, which the packing keeps as it is; text no
// FixedValue holds is read as the touch fields read any entry (and refused).
double typedValue(const W250 &doser, const Command &field, const QString &text)
{
    const Command *own = doser.commands().value(field.key());
    FixedValue rounded;
    if (own && own->dataType >= 0 && own->dataType <= 3
        && FixedValue::fromText(text, own->dataType, &rounded) == FixedResult::Ok)
        return rounded.toDouble();
    return EmbeddedCommandInterface::enteredValue(text);
}

template <>
bool connectEntry<LineEditEmbedded>(QWidget *widget, W250 *doser)
{
    auto *field = qobject_cast<LineEditEmbedded *>(widget);
    if (!field)
        return false;
    QObject::connect(field, &LineEditEmbedded::commandTextEntered, doser,
                     [doser](const Command *command, const QString &text) {
                         doser->setDeviceData(command, typedValue(*doser, *command, text));
                     });
    return true;
}

} // namespace

W250Page::W250Page(W250 *device, QWidget *parent)
    : QWidget(parent), doser(device), ui(new Ui::W250UiClass)
{
    ui->setupUi(this);
    resize(751, 545);
    ui->w250Service->hide();
    ui->w250TechOperationConfiguration->hide();
    ui->w250AttivatoreConfiguration->hide();

    fields.collect(this);
    for (QLabel *label : findChildren<QLabel *>())
        if (label->accessibleName() == QLatin1String("weight_label"))
            unitLabels.append(label);

    // An open list in the field's own size, never narrower than its longest choice.
    for (QComboBox *combo : findChildren<QComboBox *>()) {
        QAbstractItemView *list = combo->view();
        list->setFont(combo->font());
        list->setMinimumWidth(list->sizeHintForColumn(combo->modelColumn()) + 2 * list->frameWidth());
    }

    // A weighing doser: no feed speed of a piece doser on the main page.
    ui->command6200->hide();
    ui->command6200Label->hide();
    const QList<QWidget *> weighingFields = {
        ui->command2000Label, ui->command2000, ui->weight_label_6, ui->command2100Label, ui->command2100,
        ui->plus_label,       ui->weight_label_8, ui->command2200, ui->minus_label,  ui->command0000Label,
        ui->command0000,      ui->weight_label_9, ui->w250Calibration};
    for (QWidget *widget : weighingFields)
        widget->show();
    startPage = 0;

    textPalette = ui->isworkingLabel->palette();

    connectFields();
    connect(device, &Device::deviceNameHasChanged, this, &W250Page::changeW250Name);
    connect(device, &KVEL21Device::valueChanged, this, &W250Page::showValue);
    connect(device, &KVEL21Device::valueRefusedMes, this, &W250Page::showRefusedValue);
    connect(device, &W250::statusReceived, this, &W250Page::showStatus);
    connect(device, &W250::weightUnitChanged, this, &W250Page::relabelWeightUnit);

    connect(ui->w250Main, &QPushButton::clicked, this, &W250Page::showMain);
    connect(ui->w250WorkConfiguration, &QPushButton::clicked, this, &W250Page::showW250WorkConf);
    connect(ui->w250WorkParam, &QPushButton::clicked, this, &W250Page::showW250WorkParam);
    connect(ui->w250Calibration, &QPushButton::clicked, this, &W250Page::showW250Calibration);
    connect(ui->w250Service, &QPushButton::clicked, this, &W250Page::showW250Service);
    connect(ui->w250BlindConfiguration, &QPushButton::clicked, this, &W250Page::showW250BlindConfiguration);
    connect(ui->w250ThroughWeightConfiguration, &QPushButton::clicked, this,
            &W250Page::showW250ThroughWeightConfiguration);
    connect(ui->w250AttivatoreConfiguration, &QPushButton::clicked, this,
            &W250Page::showW250AttivatoreConfiguration);
    connect(ui->w250RoughDownloadConfiguration, &QPushButton::clicked, this,
            &W250Page::showW250RoughDownloadConfiguration);
    connect(ui->w250TechOperationConfiguration, &QPushButton::clicked, this,
            &W250Page::showW250TechOperationConfiguration);
    connect(ui->w250DownloadDose, &QPushButton::clicked, this, &W250Page::w250DownloadDose);
    connect(ui->w250UploadDose, &QPushButton::clicked, this, &W250Page::w250UploadDose);
    connect(ui->w250DoCycle, &QPushButton::clicked, this, &W250Page::w250DoCycle);
    connect(ui->w250StopButton, &QPushButton::clicked, this, &W250Page::w250StopButton);
    connect(ui->w250ErrorReset, &QPushButton::clicked, this, &W250Page::w250ErrorReset);
    connect(ui->w250UploadBunker, &QPushButton::pressed, this, &W250Page::uploadBunkerPressed);
    connect(ui->w250UploadBunker, &QPushButton::released, this, &W250Page::uploadBunkerReleased);
    connect(&bunkerTimer, &QTimer::timeout, this, &W250Page::uploadBunker);

    // What the doser said before its page was made.
    changeW250Name(device->name());
    for (auto it = device->commands().cbegin(); it != device->commands().cend(); ++it)
        if (device->hasValue(it.key()))
            showValue(it.key(), device->valueText(it.key()), device->valueSelection(it.key()));
    relabelWeightUnit(int(device->unit().value));

    showMain();
}

W250Page::~W250Page()
{
    bunkerTimer.stop();
    if (doser)
        doser->setPageShown(false);
    delete ui;
}

QString W250Page::errorText(int code) const
{
    return doser ? doser->errorText(code) : QString();
}

void W250Page::connectFields()
{
    for (const char *name : writableFields) {
        QWidget *field = findChild<QWidget *>(QLatin1String(name));
        if (!field)
            continue;
        connectEntry<LineEditEmbedded>(field, doser) || connectEntry<ComboBoxEmbedded>(field, doser)
            || connectEntry<PushButtonEmbedded>(field, doser) || connectEntry<CheckBoxEmbedded>(field, doser);
    }
}

void W250Page::followPageShown()
{
    // Mirrors isVisible(): a minimised window keeps its pages shown.
    if (doser)
        doser->setPageShown(isVisible());
}

void W250Page::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    followPageShown();
}

void W250Page::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    followPageShown();
}

void W250Page::showRefusedValue(const QString &text)
{
    if (!refusedValueBox) {
        refusedValueBox = new QMessageBox(QMessageBox::Warning, QStringLiteral("сообщение"), QString(),
                                          QMessageBox::Ok, this);
        refusedValueBox->setObjectName(QStringLiteral("refusedValueBox"));
    }
    refusedValueBox->setText(text);
    refusedValueBox->open(); // modal without a nested loop: the reply path keeps running
}

void W250Page::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        ui->retranslateUi(this);
        if (doser) {
            doser->retranslate();
            // The form text of the unit labels is the gram; keep the doser's unit
            // and the doser's name in the headers instead.
            relabelWeightUnit(int(doser->unit().value));
            if (!doser->name().isEmpty())
                changeW250Name(doser->name());
        }
    }
    QWidget::changeEvent(event);
}

void W250Page::showValue(int key, const QString &text, int selection)
{
    fields.show(key, text, selection);
    if (key % 256 == 0)
        applyLayoutRule(key / 256, selection);
}

void W250Page::showStatus(bool works, bool hopperEmpty)
{
    // The status comes with every poll; the page changes only when it does.
    const int status = int(works) * 2 + int(hopperEmpty);
    if (status == shownStatus)
        return;
    shownStatus = status;
    ui->handControlFrame->setVisible(works); // covers the hand buttons while the doser works
    ui->isworkingLabel->setText(works ? tr("работа") : tr("останов"));
    textPalette.setColor(QPalette::WindowText, works ? QColor(25, 140, 25) : QColor(0, 0, 0));
    ui->isworkingLabel->setPalette(textPalette);

    ui->gpuStateLabel->setText(hopperEmpty ? tr("ГПУ пустое, готов к набору дозы")
                                           : tr("ГПУ с продуктом, разгрузка обязательна"));
}

// The outputs and the algorithm (parameter 0 of their codes) decide which
// parts of the screen the doser's configuration has. Only the doser's own
// answers come here: a missing answer decodes no setting.
void W250Page::applyLayoutRule(int code, int v)
{
    switch (code) {
    case 49:
        ui->label_3F00->setVisible(v == 0);
        ui->command3F00->setVisible(v == 0);
        break;
    case 51:
        ui->w250RoughDownloadConfiguration->setVisible(v == 0);
        break;
    case 52:
        applyTriacRule(v, ui->command3500, true, ui->label_38, ui->command5600);
        break;
    case 53:
        applyTriacRule(v, ui->command3400, false, ui->label_37, ui->command5700);
        break;
    case 54: {
        const bool through = v == 3;
        if (through)
            ui->command3800->setCurrentIndex(0);
        ui->w250ThroughWeightConfiguration->setVisible(through);
        ui->workLineGroupBox->setVisible(!through);
        break;
    }
    default:
        break;
    }
}

// TRIAC4 and TRIAC5 share the activators and the technological operation:
// "other" is the partner output, read anew at every step because the steps
// themselves may move it. Moving the partner's combo box writes nothing.
void W250Page::applyTriacRule(int v, QComboBox *other, bool withBlind, QWidget *techLabel, QWidget *techField)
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

void W250Page::relabelWeightUnit(int unit)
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
    for (QLabel *label : std::as_const(unitLabels))
        label->setText(text);
}
