/*
 * Lists the component names of component.db in a table and lets the operator add and delete them.
 * Each showing passes through eventFilter, which places the dialog and has UpdateComponents refill
 * the table, with the row id in a hidden last column. A touch on a row stores that id in
 * selectedComponentId; DeleteComponent copies it to askedComponentId and opens a question, and
 * deleteAnswered does the deleting. Adding and deleting both end in UpdateComponents, so the table
 * follows the file.
 */
#include "componenteditor.h"
#include "ui_componenteditor.h"

#include "database.h"
#include "datapaths.h"
#include "screenplacement.h"
#include "touchsize.h"
#include "tracelog.h"

#include <QEvent>
#include <QFile>
#include <QHeaderView>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPushButton>

#include <utility>

namespace {

Q_LOGGING_CATEGORY(lcComponents, "batchpanel.service.components", QtInfoMsg)

const char createTableSql[] = "CREATE TABLE IF NOT EXISTS Components (id INTEGER PRIMARY KEY, component_name TEXT);";

// Names are compared as the operator reads them: case and surrounding blanks aside.
QString comparable(const QString &name)
{
    // Used for comparison only, the stored name keeps its typed form: " Cement " and "cement" both
    // become "cement" here.
    return name.trimmed().toCaseFolded();
}

} // namespace

ComponentEditor::ComponentEditor(QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint
                          | Qt::CustomizeWindowHint),
      ui(std::make_unique<Ui::ComponentEditorClass>())
{
    setModal(true);
    setContextMenuPolicy(Qt::NoContextMenu);
    setFixedSize(453, 293);
    // The dialog filters its own events, so eventFilter sees the show event before QDialog does.
    installEventFilter(this);
    ui->setupUi(this);

    questionBox = new QMessageBox(this);
    questionBox->setObjectName(QStringLiteral("questionBox"));
    questionBox->setIcon(QMessageBox::Question);
    questionBox->setWindowTitle(QStringLiteral("сообщение"));
    yesButton = questionBox->addButton(QStringLiteral("Да"), QMessageBox::YesRole);
    yesButton->setObjectName(QStringLiteral("yesButton"));
    QPushButton *noButton = questionBox->addButton(QStringLiteral("Нет"), QMessageBox::NoRole);
    noButton->setObjectName(QStringLiteral("noButton"));
    makeTouchSized(yesButton);
    makeTouchSized(noButton);
    // finished arrives for either button, so deleteAnswered also runs on a refusal and has to
    // check which button was pressed.
    connect(questionBox, &QMessageBox::finished, this, &ComponentEditor::deleteAnswered);

    warningBox = new QMessageBox(this);
    warningBox->setObjectName(QStringLiteral("warningBox"));
    warningBox->setIcon(QMessageBox::Warning);
    warningBox->setWindowTitle(QStringLiteral("сообщение"));
    makeTouchSized(warningBox->addButton(QStringLiteral("Ok"), QMessageBox::AcceptRole));

    // dataDirectory's result is joined directly to the file name, so it has to end in a separator.
    componentDbPath = dataDirectory(QStringLiteral("miscdb")) + QStringLiteral("component.db");
    qCDebug(lcComponents) << "catalogue" << componentDbPath;
    database = std::make_unique<Database>(QFile::encodeName(componentDbPath));
    if (database->query(createTableSql) != 0) {
        // Without the table the buttons stay unconnected: the dialog still
        // opens and closes, it only lists nothing.
        logLine("\n ComponentEditor::ComponentEditor db error = " + database->errorText());
        return;
    }

    connect(ui->delButton, &QPushButton::clicked, this, &ComponentEditor::DeleteComponent);
    connect(ui->addButton, &QPushButton::clicked, this, &ComponentEditor::AddComponent);
    connect(ui->componentTable, &QTableWidget::itemClicked, this, &ComponentEditor::ComponentSelected);
}

// Defined here and not in the header because the unique_ptr members need the complete Ui and
// Database types to destroy them.
ComponentEditor::~ComponentEditor()
{
    if (database)
        database->close();
}

bool ComponentEditor::eventFilter(QObject *watched, QEvent *event)
{
    // Returning true keeps the event from QDialog::showEvent, whose own default positioning would
    // otherwise follow placeAboveScreenCentre.
    if (watched == this && event->type() == QEvent::Show) {
        // Every showing rereads the file, so the table never shows stale rows.
        placeAboveScreenCentre(this);
        UpdateComponents();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

void ComponentEditor::UpdateComponents()
{
    QTableWidget *table = ui->componentTable;
    table->setColumnCount(1);
    table->setHorizontalHeaderLabels({QStringLiteral("компонент")});
    // The old rows go before the query, so a failed read leaves an empty table and not outdated
    // names.
    table->setRowCount(0);
    table->verticalHeader()->hide();
    table->resizeColumnsToContents();

    if (!database) {
        logLine("\n DB ERROR");
        return;
    }
    if (database->query("SELECT component_name, id FROM Components;") != 0) {
        logLine("\n ComponentEditor::UpdateComponents db error = " + database->errorText());
    } else {
        const int rows = database->rowCount();
        const int columns = database->columnCount();
        const QList<QByteArray> &cells = database->values();
        table->setRowCount(rows);
        // An empty result reports no columns; the name column and its header stay.
        table->setColumnCount(qMax(columns, 1));
        // The cells come as one flat list, row after row. With two columns, row 2 has its name in
        // cell 2 * 2 + 0 = 4 and its id in cell 5. The table takes ownership of each new item.
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < columns; ++c)
                table->setItem(r, c, new QTableWidgetItem(QString::fromUtf8(cells.at(r * columns + c))));
        // The id stays in the row for deleting, out of the operator's sight.
        for (int c = 1; c < table->columnCount(); ++c)
            table->setColumnHidden(c, true);
        table->resizeColumnsToContents();
    }
    ui->newComponentName->clear();
}

void ComponentEditor::ComponentSelected(QTableWidgetItem *item_arg)
{
    if (!item_arg)
        return;
    QTableWidget *table = ui->componentTable;
    // The id is the last column of the query in UpdateComponents. A change to that column order
    // has to keep it last, or a different text would be taken for the id.
    const QTableWidgetItem *idItem = table->item(item_arg->row(), table->columnCount() - 1);
    if (!idItem)
        return;
    table->resizeColumnsToContents();
    selectedComponentId = idItem->text();
}

void ComponentEditor::AddComponent()
{
    const QString name = ui->newComponentName->text();
    if (name.trimmed().isEmpty()) {
        warn(QStringLiteral("название компонента не должно быть пустым"));
        return;
    }
    if (!database) {
        logLine("\n DB ERROR");
        return;
    }
    // The table itself has no uniqueness rule, so this loop is what refuses duplicates. The
    // warning quotes the name as stored, which may differ in case or blanks from what was typed.
    for (const QString &known : GetComponentsList()) {
        if (comparable(known) == comparable(name)) {
            warn(QStringLiteral("компонент \"%1\" уже есть в каталоге").arg(known));
            return;
        }
    }
    // NULL leaves the numbering to the INTEGER PRIMARY KEY. The name is bound as a parameter, so
    // quotes in it cannot break the statement.
    if (database->query("INSERT INTO Components (id, component_name) VALUES (NULL, ?);", {name.toUtf8()}) != 0) {
        logLine("\n ComponentEditor::AddComponent db error = " + database->errorText());
        return;
    }
    UpdateComponents();
}

void ComponentEditor::DeleteComponent()
{
    if (selectedComponentId.isEmpty())
        return;
    if (!database) {
        logLine("\n DB ERROR");
        return;
    }
    // One question at a time; the open one keeps the row it was asked about.
    if (questionBox->isVisible())
        return;
    // The row asked about, whatever is touched before the answer comes.
    askedComponentId = selectedComponentId;
    questionBox->setText(QStringLiteral("удалить выбранный компонент"));
    // Answered in a slot: the kernel's timer runs on this thread.
    questionBox->open();
}

void ComponentEditor::deleteAnswered()
{
    // Taking the id also empties the member, so one question can delete at most once. A non-empty
    // id also means DeleteComponent found the database present, which is why there is no check for
    // it below.
    const QString id = std::exchange(askedComponentId, QString());
    if (id.isEmpty() || questionBox->clickedButton() != yesButton)
        return;
    if (database->query("DELETE FROM Components WHERE id = ?;", {id.toUtf8()}) != 0) {
        logLine("\n ComponentEditor::DeleteComponent db error = " + database->errorText());
        return;
    }
    // The operator may have touched another row while the question was open; that newer selection
    // is kept. The deleted id is dropped so that a later touch on the delete button does not ask
    // about a row that is gone.
    if (selectedComponentId == id)
        selectedComponentId.clear();
    UpdateComponents();
}

// Nothing waits for the Ok.
void ComponentEditor::warn(const QString &text)
{
    warningBox->setText(text);
    warningBox->open();
}

QStringList ComponentEditor::GetComponentsList()
{
    if (!database) {
        logLine("\n DB ERROR");
        return {};
    }
    if (database->query("SELECT component_name FROM Components;") != 0) {
        logLine("\n ComponentEditor::GetComponentsList db error = " + database->errorText());
        return {};
    }
    QStringList names;
    // The query asks for a single column, so each cell is one row's name.
    for (const QByteArray &cell : database->values())
        names.append(QString::fromUtf8(cell));
    return names;
}
