#include "w250.h"

#include "ui_w250.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QEvent>
#include <QMessageBox>

#include <cmath>

W250::W250(SerialPort *serialPort, int a0, int a1, int a2, int a3, bool isRelayed, bool isActive,
           bool checkFirst, QWidget *parent)
    : KVEL21Device(serialPort, a0, a1, a2, a3, isRelayed, isActive, checkFirst, parent),
      ui(new Ui::W250UiClass)
{
    weightUnit = -1;
    totalWeightUnit = -1;
    weightDecimalsValue = 3;
    totalWeightDecimals = -1;
    softwareVersionString = QStringLiteral("--");
    componentName.clear();

    ui->setupUi(this);
    resize(751, 545);
    ui->w250Service->hide();

    // Emitted before the headers are connected: the owner's rename fills them.
    setDeviceName(tr("Дозатор"));

    ui->w250TechOperationConfiguration->hide();
    ui->w250AttivatoreConfiguration->hide();

    buildCommandSet();
    collectBoundWidgets();
    fillTexts();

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

    connect(this, &Device::deviceNameHasChanged, this, &W250::changeW250Name);
    connect(ui->w250Main, &QPushButton::clicked, this, &W250::showMain);
    connect(ui->w250WorkConfiguration, &QPushButton::clicked, this, &W250::showW250WorkConf);
    connect(ui->w250WorkParam, &QPushButton::clicked, this, &W250::showW250WorkParam);
    connect(ui->w250Calibration, &QPushButton::clicked, this, &W250::showW250Calibration);
    connect(ui->w250Service, &QPushButton::clicked, this, &W250::showW250Service);
    connect(ui->w250BlindConfiguration, &QPushButton::clicked, this, &W250::showW250BlindConfiguration);
    connect(ui->w250ThroughWeightConfiguration, &QPushButton::clicked, this,
            &W250::showW250ThroughWeightConfiguration);
    connect(ui->w250AttivatoreConfiguration, &QPushButton::clicked, this,
            &W250::showW250AttivatoreConfiguration);
    connect(ui->w250RoughDownloadConfiguration, &QPushButton::clicked, this,
            &W250::showW250RoughDownloadConfiguration);
    connect(ui->w250TechOperationConfiguration, &QPushButton::clicked, this,
            &W250::showW250TechOperationConfiguration);
    connect(ui->w250DownloadDose, &QPushButton::clicked, this, &W250::w250DownloadDose);
    connect(ui->w250UploadDose, &QPushButton::clicked, this, &W250::w250UploadDose);
    connect(ui->w250DoCycle, &QPushButton::clicked, this, &W250::w250DoCycle);
    connect(ui->w250StopButton, &QPushButton::clicked, this, &W250::w250StopButton);
    connect(ui->w250ErrorReset, &QPushButton::clicked, this, &W250::w250ErrorReset);
    connect(ui->w250UploadBunker, &QPushButton::pressed, this, &W250::uploadBunkerPressed);
    connect(ui->w250UploadBunker, &QPushButton::released, this, &W250::uploadBunkerReleased);
    connect(&bunkerTimer, &QTimer::timeout, this, &W250::uploadBunker);
    connect(this, &KVEL21Device::valueRefusedMes, this, &W250::showRefusedValue);

    showMain();
}

W250::~W250()
{
    bunkerTimer.stop();
    delete ui;
}

QString W250::weightUnitText() const
{
    switch (weightUnit) {
    case 0:
        return tr("г");
    case 1:
        return tr("кг");
    case 2:
        return tr("т");
    default:
        return QStringLiteral("--");
    }
}

QString W250::weightFormatText() const
{
    switch (weightDecimalsValue) {
    case 0:
        return QStringLiteral("0");
    case 1:
        return QStringLiteral("0.0");
    case 2:
        return QStringLiteral("0.00");
    case 3:
        return QStringLiteral("0.000");
    default:
        return QStringLiteral("--");
    }
}

QString W250::maxCapacityText() const
{
    return ui->command4200->text();
}

double W250::maxCapacity() const
{
    const Command *capacity = commandSet.value(66 * 256, nullptr);
    return maxCapacityKnown && capacity ? capacity->value : 0;
}

WeightEntry W250::checkWeight(const QString &text, bool capacityBound) const
{
    return checkWeight(weightEntryNumber(text), capacityBound);
}

WeightEntry W250::checkWeight(double x, bool capacityBound) const
{
    if (capacityBound && maxCapacityKnown) {
        WeightEntry entry = checkWeightEntry(x, weightDecimalsValue, maxCapacity());
        if (!entry.accepted)
            entry.refusal += QStringLiteral(" (НПВ)");
        return entry;
    }
    // A batch may be many portions; beyond a million of the doser's units no
    // batch of one component makes sense, and every sum of portions stays
    // exact. Before the capacity is read, a dose is bound by what the wire carries.
    const double step = std::pow(10.0, -weightDecimalsValue);
    const double limit = capacityBound ? 8388607 * step : 1e6 - step;
    return checkWeightEntry(x, weightDecimalsValue, limit);
}

QString W250::valueRefusal(const Command &command, double value) const
{
    // A dose (32/0 on the pages) or an order (37/0) the doser cannot weigh:
    // it would take the order and make nothing.
    if (command.commandParam == 0 && (command.commandCode == 32 || command.commandCode == 37)) {
        const WeightEntry entry = checkWeight(value, true);
        return entry.accepted ? QString() : entry.refusal;
    }
    // Ranges the pages state in their captions ("темп набора (1 - 16)").
    static const struct {
        quint8 code;
        int low;
        int high;
    } statedRanges[] = {{63, 1, 16}, {98, 0, 255}};
    for (const auto &range : statedRanges) {
        if (command.commandCode != range.code || command.commandParam != 0)
            continue;
        if (value >= range.low && value <= range.high)
            return QString();
        return QStringLiteral("значение вне допустимого диапазона: от %1 до %2").arg(range.low).arg(range.high);
    }
    return QString();
}

bool W250::isLiveValue(const Command &command) const
{
    // The weight and its counters (0/x) and the ADC code are measurements;
    // everything else is a setting of the doser.
    return command.commandCode == 0 || command.commandCode == 71;
}

void W250::showRefusedValue(const QString &text)
{
    if (!refusedValueBox) {
        refusedValueBox = new QMessageBox(QMessageBox::Warning, QStringLiteral("сообщение"), QString(),
                                          QMessageBox::Ok, this);
        refusedValueBox->setObjectName(QStringLiteral("refusedValueBox"));
    }
    refusedValueBox->setText(text);
    refusedValueBox->open(); // modal without a nested loop: the reply path keeps running
}

void W250::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        ui->retranslateUi(this);
        fillTexts();
        // The form text of the unit labels is the gram; keep the doser's unit
        // and the doser's name in the headers instead.
        relabelWeightUnit(weightUnit);
        if (!deviceName.isEmpty())
            changeW250Name(deviceName);
    }
    KVEL21Device::changeEvent(event);
}
