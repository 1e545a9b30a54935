#pragma once

#include "batchrecord.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

// The journal as a spreadsheet file: UTF-8 with a byte-order mark and ";"
// between fields, so that a spreadsheet set up for Russian opens it as it is;
// a header row, then one row per batch and doser (a batch without doser rows
// gets one row with the doser's fields empty). Numbers keep the stored text,
// with a decimal point.
QByteArray journalCsvHeader();
void appendJournalCsvRows(QByteArray &csv, const BatchRecord &batch);
QByteArray journalCsv(const QList<BatchRecord> &batches);

// One field, quoted when it holds ";", a quote or a line break.
QByteArray csvField(const QString &text);

// Writes bytes under a temporary name beside path and renames it into place,
// so a failed write never leaves a partial file under the final name.
// On failure returns false and a one-line reason.
bool writeFileAtomically(const QString &path, const QByteArray &bytes, QString *reason);

// The portion log the same way: a header row, then one row per portion of
// each batch (by doser, then number); a batch begun before the log has none.
QByteArray portionCsvHeader();
void appendPortionCsvRows(QByteArray &csv, const BatchPortions &portions);
// The log's word for how a portion was counted, as the CSV writes it:
// "ответ дозатора", "вес в бункере", "бункер при останове", "не выполнена", "" (not counted yet).
QString portionCountedByText(PortionCountedBy by);

// "batches_yyyy-MM-dd_hh-mm-ss.csv" (plain ASCII: removable media may be FAT) for the moment given.
QString journalCsvFileName(const QDateTime &when);
// "portions_yyyy-MM-dd_hh-mm-ss.csv".
QString portionCsvFileName(const QDateTime &when);
