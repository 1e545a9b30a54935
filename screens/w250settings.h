#pragma once

#include <QDialog>
#include <QList>
#include <QMetaObject>
#include <QString>

#include <memory>

class ComponentEditor;
class W250;

namespace Ui {
class W250SettingsClass;
}

// Picks an active doser by its number, shows what its W250 object already
// knows of it and assigns it a component from the catalogue. It never talks
// to the doser; the assignment goes out as w250ComponentChanged.
class W250Settings : public QDialog
{
    Q_OBJECT
public:
    // Neither the catalogue nor the list is owned; the list is the main
    // window's doser list and is read afresh at every showing and choice.
    W250Settings(ComponentEditor *componentEditor, QList<W250 *> *devices, QWidget *parent = nullptr);
    ~W250Settings() override;

signals:
    void w250ComponentChanged(int, QString);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private slots:
    void UpdateSelectedW250Data();
    void ComponentNameChanged(QString name);

private:
    void connectChoices();
    void disconnectChoices();
    void refill();

    std::unique_ptr<Ui::W250SettingsClass> ui;
    ComponentEditor *componentEditor = nullptr;
    QList<W250 *> *devices = nullptr;
    QMetaObject::Connection componentChoice;
    QMetaObject::Connection doserChoice;
};
