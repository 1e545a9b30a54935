#include "w250settings.h"
#include "ui_w250settings.h"

#include "componenteditor.h"
#include "screenplacement.h"
#include "w250.h"

#include <QEvent>

W250Settings::W250Settings(ComponentEditor *componentEditor_arg, QList<W250 *> *devices_arg, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint
                          | Qt::CustomizeWindowHint),
      ui(std::make_unique<Ui::W250SettingsClass>()),
      componentEditor(componentEditor_arg),
      devices(devices_arg)
{
    setModal(true);
    setContextMenuPolicy(Qt::NoContextMenu);
    setFixedSize(553, 243);
    installEventFilter(this);
    ui->setupUi(this);
    connect(ui->updateButton, &QPushButton::released, this, &W250Settings::UpdateSelectedW250Data);
}

W250Settings::~W250Settings() = default;

bool W250Settings::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == this && event->type() == QEvent::Show) {
        placeAboveScreenCentre(this);
        // Emptying and refilling the boxes moves their current entries; none
        // of that is the operator's choice, so nothing may be announced.
        disconnectChoices();
        refill();
        connectChoices();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

void W250Settings::connectChoices()
{
    // Every new entry counts, also between two catalogue entries of the same
    // name: currentTextChanged would stay silent there.
    componentChoice = connect(ui->componentsNames, &QComboBox::currentIndexChanged, this,
                              [this](int index) { ComponentNameChanged(ui->componentsNames->itemText(index)); });
    doserChoice = connect(ui->w250Id, &QComboBox::currentIndexChanged, this, &W250Settings::UpdateSelectedW250Data);
}

void W250Settings::disconnectChoices()
{
    disconnect(componentChoice);
    disconnect(doserChoice);
}

void W250Settings::refill()
{
    ui->componentsNames->clear();
    ui->w250Id->clear();
    ui->weightScale->clear();
    ui->digitScale->clear();
    ui->poVersion->clear();

    if (componentEditor)
        ui->componentsNames->addItems(componentEditor->GetComponentsList());
    ui->componentsNames->setCurrentIndex(-1);

    if (devices) {
        for (W250 *device : std::as_const(*devices))
            if (device && device->isActive())
                ui->w250Id->addItem(QString::number(device->busAddress()));
    }
    ui->w250Id->setCurrentIndex(-1);
}

void W250Settings::UpdateSelectedW250Data()
{
    if (ui->w250Id->currentIndex() < 0 || !devices)
        return;
    const int number = ui->w250Id->currentText().toInt();
    W250 *doser = nullptr;
    for (W250 *device : std::as_const(*devices)) {
        if (device && device->busAddress() == number) {
            doser = device;
            break;
        }
    }
    if (!doser)
        return;

    // With the choice connected, a doser whose component is in the catalogue
    // re-announces it when its entry becomes the selected one.
    ui->componentsNames->setCurrentIndex(
        ui->componentsNames->findText(doser->componentName, Qt::MatchExactly | Qt::MatchCaseSensitive));

    ui->weightScale->setText(doser->weightUnitText());
    ui->digitScale->setText(doser->weightFormatText());
    ui->poVersion->setText(doser->softwareVersionText());
}

void W250Settings::ComponentNameChanged(QString name)
{
    if (name.isEmpty())
        return;
    // No doser chosen gives number 0, which matches no doser of the line.
    emit w250ComponentChanged(ui->w250Id->currentText().toInt(), name);
}
