#pragma once

#include "batchrecord.h"

#include <QString>
#include <QStringList>

// The batch report for the production file, as HTML: line name, batch number,
// start and end, batch time, per doser the component, weights, deviation and
// state, and the counted portions when the store has them.
QString batchReportHtml(const BatchRecord &batch, const QString &lineName);

// Writes the report as an A4 PDF with Qt's own writer (a QGuiApplication must
// exist for the fonts). Temporary name first, then renamed into place. On
// failure returns false and a one-line reason.
// The portion table as the report and the journal's detail show it: its
// column captions, a row's cells, the dosers in the order of their rows.
QStringList portionColumns();
QStringList portionCells(const PortionRow &portion);
QStringList portionDosers(const QList<PortionRow> &rows);
// "2026-12-14 17:16:11.123" from the log's ISO time (date and time break apart in a narrow cell).
QString portionTimeText(const QString &iso);

bool writeBatchReportPdf(const BatchRecord &batch, const QString &lineName, const QString &path, QString *reason);
