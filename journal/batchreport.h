#pragma once

#include "batchrecord.h"

#include <QString>

// The batch report for the production file, as HTML: line name, batch number,
// start and end, batch time, per doser the component, weights, deviation and
// state, and the counted portions when the store has them.
QString batchReportHtml(const BatchRecord &batch, const QString &lineName);

// Writes the report as an A4 PDF with Qt's own writer (a QGuiApplication must
// exist for the fonts). Temporary name first, then renamed into place. On
// failure returns false and a one-line reason.
bool writeBatchReportPdf(const BatchRecord &batch, const QString &lineName, const QString &path, QString *reason);
