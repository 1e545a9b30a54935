// Line: the batch store data.db, and resuming an unfinished batch.
#include "line.h"
#include "ui_line.h"
#include "linetext.h"

#include "batchpublisher.h"
#include "database.h"
#include "datapaths.h"
#include "lineeditembedded.h"
#include "w250.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QTextBrowser>



// Runs one statement on dataDb and turns its result code into a bool: 0 is success, anything else
// is logged as the prefix plus the database's error text. The values fill the ? marks in order; an
// empty list takes the call without bindings. Rows of a SELECT are read from dataDb->values()
// afterwards, so a caller must take what it needs before the next store().
bool Line::store(const char *prefix, const QString &sql, const QList<QByteArray> &values)
{
    const qint32 result = values.isEmpty() ? dataDb->query(sql.toUtf8()) : dataDb->query(sql.toUtf8(), values);
    if (result == 0)
        return true;
    logLine(QString::fromUtf8(prefix) + QString::fromUtf8(dataDb->errorText()));
    return false;
}

// Sets columns of the doser's row of the current batch; the values are bound, never spliced.
bool Line::storeDoserColumns(int i, const char *prefix, const QStringList &columns, const QList<QByteArray> &values)
{
    QStringList sets;
    for (const QString &column : columns)
        sets.append(column + QStringLiteral(" = ?"));
    // The batch id is appended last because its ? stands last, in the WHERE. Columns
    // {"haveDoneWeight", "butchFinished"} give "SET haveDoneWeight = ?, butchFinished = ?", so
    // values must match columns in number and order. Column names go into the text itself. An
    // UPDATE that matches no row is no error in SQLite, so true does not prove that a row was
    // changed.
    return store(prefix,
          QStringLiteral("UPDATE %1 SET %2 WHERE idButch = ?").arg(dosers[i].tableName, sets.join(QStringLiteral(", "))),
          QList<QByteArray>(values) << currentTaskId.toUtf8());
}

// A store that opens but is not a sound database (a power cut mid-write on a
// bad medium, a stray file) is moved aside, never written over.
bool Line::setAsideDamagedStore(const QString &path)
{
    // quick_check reports damage as rows of a query that itself succeeds, so the result code alone
    // is not enough: the first row must be "ok". A store that did not open also passes here, and
    // the first CREATE TABLE in InitDataDb then reports the error.
    if (!dataDb->isOpen() || (dataDb->query("PRAGMA quick_check;") == 0 && !dataDb->values().isEmpty()
                              && dataDb->values().first() == "ok"))
        return true;
    // Text and code are taken now because dataDb is deleted below. Code 0 at this point means the
    // check ran but did not answer "ok", which counts as damage; a code such as 5, SQLITE_BUSY,
    // leaves the file where it is.
    const QByteArray why = dataDb->errorText().isEmpty() ? dataDb->values().value(0) : dataDb->errorText();
    const int code = dataDb->resultCode();
    // Only a file that is there and is not a database counts as damaged;
    // a store that cannot be opened at all is reported as before.
    if (code != 0 && code != 11 /* SQLITE_CORRUPT */ && code != 26 /* SQLITE_NOTADB */)
        return true;
    // The file has to be closed before it is renamed. From here dataDb is null until the new
    // Database is made, and stays null if the rename fails, so store() must not be called in
    // between.
    dataDb->close();
    delete dataDb;
    dataDb = nullptr;
    const QString aside = path + QStringLiteral(".damaged-")
                          + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmss"));
    if (!QFile::rename(path, aside)) {
        logLine(QStringLiteral("\n InitDataDb: ") + path + QStringLiteral(" is damaged and cannot be moved aside"));
        return false;
    }
    // SQLite finds these side files by the database's name. Left behind they would be taken for
    // the new store's, and the moved file would lose changes still held in its -wal; the same
    // suffix on the new name keeps them together.
    for (const char *suffix : {"-wal", "-shm", "-journal"})
        if (QFile::exists(path + QLatin1String(suffix)))
            QFile::rename(path + QLatin1String(suffix), aside + QLatin1String(suffix));
    logLine(QStringLiteral("\n InitDataDb: damaged store (") + QString::fromUtf8(why) + QStringLiteral(") moved to ")
            + aside);
    const QString text = QStringLiteral("Файл истории партий повреждён и сохранён как %1. Начата новая история.")
                             .arg(QFileInfo(aside).fileName());
    appendMessage(text);
    showNotice(text);
    dataDb = new Database(path.toUtf8());
    return true;
}

// Opens and checks the store before any table is touched, then stops at the first failure. IF NOT
// EXISTS keeps existing tables and their rows on each start, but also means that a column added to
// these texts does not reach a table already there.
bool Line::InitDataDb()
{
    const QString path = dataDirectory(QStringLiteral("miscdb")) + QStringLiteral("data.db");
    dataDb = new Database(path.toUtf8());
    if (!setAsideDamagedStore(path))
        return false;
    if (!store("\n InitDataDb db error 1 = ",
               QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (id INTEGER PRIMARY KEY, startDate TEXT, startTime TEXT, "
                              "endDate TEXT, endTime TEXT);")
                   .arg(butchInfoTable)))
        return false;
    if (!store("\n InitDataDb db error 5 = ",
               QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (idButch INTEGER, totalWorkTime TEXT);").arg(lineInfoTable)))
        return false;
    for (int i = 0; i < doserList.size(); ++i) {
        // RestoreTask reads these columns by position, from 0 for idButch to 7 for
        // weightInHopperState, so their order must not change.
        if (!store("\n InitDataDb db error 6 = ",
                   QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (idButch INTEGER, doserId TEXT, productName TEXT, "
                                  "taskWeight TEXT, doseWeight TEXT, haveDoneWeight TEXT, butchFinished TEXT, "
                                  "weightInHopperState TEXT);")
                       .arg(dosers[i].tableName)))
            return false;
    }
    return true;
}

QString Line::unfinishedBatchesSql() const
{
    return QStringLiteral("SELECT id FROM %1 WHERE (startDate != \"\" AND endDate = \"\");").arg(butchInfoTable);
}

// Returns true when the batch was resumed or the program ended during a question, false when
// nothing is unfinished, the query failed or the operator closed the batch.
bool Line::CheckUnfinishedTask()
{
    if (!store("\n CheckUnfinishedTask db error 1 = ", unfinishedBatchesSql()))
        return false;
    if (dataDb->rowCount() < 1 || dataDb->values().isEmpty()) {
        logLine(QStringLiteral("\nвсе задания завершены\n"));
        return false;
    }
    logLine(QStringLiteral("\nесть не завершенное задание\n"));
    // Only the first row is taken, and it is copied before unfinishedBatchText runs its own
    // queries on the same dataDb.
    currentTaskId = QString::fromUtf8(dataDb->values().first());
    const QString batch = unfinishedBatchText(currentTaskId);
    // Closing a batch unfinished is asked twice: one tap must not end it.
    for (;;) {
        // One message box serves both questions, so its buttons are exchanged before each exec().
        // removeButton() does not delete a button, which lets the next round add it again.
        taskQuestionBox->addButton(resumeButton, QMessageBox::YesRole);
        taskQuestionBox->addButton(newTaskButton, QMessageBox::NoRole);
        taskQuestionBox->removeButton(stopWorkButton);
        taskQuestionBox->removeButton(cancelButton);
        taskQuestionBox->removeButton(closeTaskButton);
        taskQuestionBox->setText(QStringLiteral("последнее задание не завершено") + batch);
        taskQuestionBox->exec();
        if (ended)
            return true; // unanswered: the batch stays as it is for the next start
        if (taskQuestionBox->clickedButton() == resumeButton) {
            RestoreTask(currentTaskId, PAUSE_STATE);
            return true;
        }
        taskQuestionBox->removeButton(resumeButton);
        taskQuestionBox->removeButton(newTaskButton);
        taskQuestionBox->addButton(closeTaskButton, QMessageBox::YesRole);
        taskQuestionBox->addButton(cancelButton, QMessageBox::NoRole);
        taskQuestionBox->setText(QStringLiteral("закрыть задание № %1 незавершённым?").arg(currentTaskId) + batch);
        taskQuestionBox->exec();
        if (ended)
            return true;
        // Any other answer goes back to the first question.
        if (taskQuestionBox->clickedButton() == closeTaskButton)
            break;
    }
    taskQuestionBox->removeButton(closeTaskButton);
    taskQuestionBox->removeButton(cancelButton);
    logLine(QStringLiteral("\nотказ от продолжения не завершенного задания\n"));
    LineStopState();
    return false;
}

// "\nзадание № 7: мука, набрано 12.500 из 25.000 кг", a line per doser of the batch.
QString Line::unfinishedBatchText(const QString &id)
{
    QString text;
    for (int i = 0; i < doserList.size(); ++i) {
        if (!store("\n CheckUnfinishedTask db error 1 = ",
                   QStringLiteral("SELECT productName, haveDoneWeight, taskWeight FROM %1 WHERE idButch = ?;")
                       .arg(dosers[i].tableName),
                   {id.toUtf8()})
            || dataDb->rowCount() < 1 || dataDb->columnCount() < 3)
            continue;
        // A doser whose unit is "--" shows bare numbers, "12.500 из 25.000".
        const QString unit = dosers[i].weightUnit == QLatin1String("--") ? QString() : QStringLiteral(" ") + dosers[i].weightUnit;
        // All the values go into one arg() call, so a "%1" inside a product name is not replaced
        // in turn.
        text += QStringLiteral("\nзадание № %1: %2, набрано %3 из %4%5")
                    .arg(id, QString::fromUtf8(dataDb->values().at(0)), QString::fromUtf8(dataDb->values().at(1)),
                         QString::fromUtf8(dataDb->values().at(2)), unit);
    }
    return text.isEmpty() ? QStringLiteral("\nзадание № %1").arg(id) : text;
}

// Loads the batch's stored values into the dosers, then sets the line state. If the line table
// cannot be queried it returns with the state unchanged; a doser without a row for the batch is
// skipped.
void Line::RestoreTask(QString id, linestate state)
{
    logLine(QStringLiteral("\nвосстанавливаю данные не завершенного задания id = ") + id + QStringLiteral("\n"));
    ResetAllDeviceErrors();
    if (!store("\n RestoreTask db error 2 = ",
               QStringLiteral("SELECT * FROM %1 WHERE idButch = ?;").arg(lineInfoTable), {id.toUtf8()}))
        return;
    // Without its line row the batch keeps the batch time it has.
    if (dataDb->rowCount() >= 1 && dataDb->columnCount() >= 2)
        setTotalWorkTime(QString::fromUtf8(dataDb->values().at(1)).toDouble());

    bool runnable = true;
    for (int i = 0; i < doserList.size(); ++i) {
        if (!store("\n RestoreTask db error 3 = ",
                   QStringLiteral("SELECT * FROM %1 WHERE idButch = ?;").arg(dosers[i].tableName), {id.toUtf8()}))
            continue;
        if (dataDb->rowCount() < 1 || dataDb->columnCount() < 8)
            continue;
        QStringList row;
        for (int c = 0; c < 8; ++c)
            row.append(QString::fromUtf8(dataDb->values().at(c)));
        const QString doserId = row.at(1);
        // These two calls take the stored doserId, while setDoserWeight takes the index i in the
        // doser list.
        SetDoserEnable(doserId.toInt(), true);
        W250ComponentChanged(doserId.toInt(), row.at(2));
        // Taken as stored; "пуск" checks them against the doser before the batch goes on.
        setDoserWeight(i, 4, row.at(3).toDouble());
        setDoserWeight(i, 5, row.at(4).toDouble());
        DoserInfo &d = dosers[i];
        d.haveDoneWeight = row.at(5).toDouble();
        // The weights must be set first, as the duration is reckoned from them and the batch time.
        d.phaseDuration = phaseDurationFor(totalWorkTime, d.taskWeight, d.doseWeight);
        d.lastTick = d.phaseDuration;
        d.phaseStart = 0;
        d.workPhase = 2;
        d.butchFinished = row.at(6).toInt() != 0;
        d.weightInHopperState = row.at(7).toInt();
        // An included doser with 25 to make and a portion of 0 blocks the run; the same doser
        // already finished does not.
        if (d.included && !d.butchFinished && !(d.taskWeight > 0 && d.doseWeight > 0))
            runnable = false;
    }
    // No portion can be reckoned from a batch or portion weight of 0: such a batch waits for new values.
    if (state == WORK_STATE && !runnable) {
        appendMessage(QStringLiteral("задание %1 не продолжено: вес партии и вес порции должны быть больше 0").arg(id));
        state = PAUSE_STATE;
    }
    SetLineState(state);
    // The state is tested again because it may have been lowered to PAUSE_STATE above; such a
    // batch is not announced as resumed.
    if (publisher && state == WORK_STATE)
        publisher->batchResumed(id);
}
