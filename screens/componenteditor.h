#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>

#include <memory>

class Database;
class QMessageBox;
class QPushButton;
class QTableWidgetItem;

namespace Ui {
class ComponentEditorClass;
}

// The catalogue of component names the dosers can weigh out, kept in
// component.db; names are free text and need not be unique.
class ComponentEditor : public QDialog
{
    Q_OBJECT
public:
    explicit ComponentEditor(QWidget *parent = nullptr);
    ~ComponentEditor() override;

    // The names of every row, in the table's order; empty when the file cannot be read.
    QStringList GetComponentsList();

public slots:
    void UpdateComponents();
    void DeleteComponent();
    void AddComponent();
    void ComponentSelected(QTableWidgetItem *item_arg);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void deleteAnswered();
    void warn(const QString &text);

    std::unique_ptr<Ui::ComponentEditorClass> ui;
    QMessageBox *questionBox = nullptr; // child of the dialog
    QPushButton *yesButton = nullptr;
    QMessageBox *warningBox = nullptr; // child of the dialog
    std::unique_ptr<Database> database;
    QString componentDbPath;
    // Kept across hiding and refilling: the operator may touch a row, close
    // the dialog and delete it the next time without touching it again.
    QString selectedComponentId;
    // The row the open delete question is about.
    QString askedComponentId;
};
