/*
 * Turns one batch into an HTML report and prints that HTML as an A4 PDF. The HTML carries a text
 * mark after each doser's portion table; for the PDF, QTextDocument parses it, the marks are
 * swapped for inline objects and ChartObject paints them, so parsing, swapping and printing must
 * run in that order. The PDF is built in memory and goes to disk through writeFileAtomically. The
 * portion helpers fix the columns, cells and doser order of the portion tables.
 */
#include "batchreport.h"

#include "journalcsv.h"

#include "portionchart.h"

#include <QAbstractTextDocumentLayout>
#include <QDateTime>
#include <QPainter>
#include <QTextCursor>
#include <QTextObjectInterface>
#include <QBuffer>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QTextDocument>
#include <QTextOption>

namespace {

QString cell(const QString &text)
{
    return QStringLiteral("<td>%1</td>").arg(text.toHtmlEscaped());
}

QString headerCell(const QString &text)
{
    return QStringLiteral("<th>%1</th>").arg(text.toHtmlEscaped());
}

// The date alone decides: without one a dash is shown and the time is dropped; 2026.12.14 and
// 17:16 give "2026.12.14 17:16".
QString dateTime(const QString &date, const QString &time)
{
    if (date.isEmpty())
        return QStringLiteral("—");
    return date + QLatin1Char(' ') + time;
}

// data.db keeps no unit with a weight, so the report names the doser's own
// rather than guess one.
const QString unitSuffix = QStringLiteral(" (ед. дозатора)");
const QString unitNote = QStringLiteral("<p>ед. дозатора — единица веса, заданная на дозаторе; "
                                        "журнал партий её не хранит.</p>");

// The report writes this text and placeCharts searches for it, so both must get it here; doser
// 1000 gives "[[chart 1000]]".
QString chartMark(const QString &doser)
{
    return QStringLiteral("[[chart %1]]").arg(doser);
}

// One chart per doser, drawn by the PDF's own painter where its mark stood.
class ChartObject : public QObject, public QTextObjectInterface
{
    Q_OBJECT
    Q_INTERFACES(QTextObjectInterface)
public:
    static constexpr int type = QTextFormat::UserObject + 28;
    static constexpr int doserProperty = QTextFormat::UserProperty + 1;

    explicit ChartObject(const QList<PortionRow> &rows) : m_rows(rows) {}
    // The size follows the page, so the page size must be set before layout: a page 2000 units
    // wide gives 1960 by 686.
    QSizeF intrinsicSize(QTextDocument *doc, int, const QTextFormat &) override
    {
        const qreal width = doc->pageSize().width() * 0.98;
        return QSizeF(width, width * 0.35);
    }
    // All charts share this one handler; the doser stored in the object's format tells which rows
    // to paint into rect.
    void drawObject(QPainter *painter, const QRectF &rect, QTextDocument *doc, int, const QTextFormat &format) override
    {
        QList<PortionRow> rows;
        const QString doser = format.stringProperty(doserProperty);
        for (const PortionRow &r : m_rows)
            if (r.doser == doser)
                rows.append(r);
        painter->save();
        painter->setFont(doc->defaultFont());
        paintPortionChart(*painter, rect, rows);
        painter->restore();
    }

private:
    QList<PortionRow> m_rows;
};

// Needs the HTML already parsed into document, and charts must live until printing is over,
// because the layout calls back into it to measure and paint.
void placeCharts(QTextDocument &document, ChartObject *charts, const QList<PortionRow> &rows)
{
    document.documentLayout()->registerHandler(ChartObject::type, charts);
    for (const QString &doser : portionDosers(rows)) {
        QTextCursor mark = document.find(chartMark(doser));
        // A doser without a mark gets no chart, as when the report holds the before-log notice
        // instead of tables.
        if (mark.isNull())
            continue;
        QTextCharFormat format;
        format.setObjectType(ChartObject::type);
        format.setProperty(ChartObject::doserProperty, doser);
        // find() returned the mark as a selection, so this replaces it by one character, which the
        // layout treats as an object because of the format's object type.
        mark.insertText(QString(QChar::ObjectReplacementCharacter), format);
    }
}

} // namespace

// Keeps the order of first appearance: rows of 1001, 1000, 1001 give 1001, 1000.
QStringList portionDosers(const QList<PortionRow> &rows)
{
    QStringList dosers;
    for (const PortionRow &r : rows)
        if (!dosers.contains(r.doser))
            dosers.append(r.doser);
    return dosers;
}

// Same order and number of entries as portionCells, since captions and cells are paired by
// position alone.
QStringList portionColumns()
{
    return {QStringLiteral("№"),
            QStringLiteral("заказ"),
            QStringLiteral("учёт"),
            QStringLiteral("заказано") + unitSuffix,
            QStringLiteral("набрано") + unitSuffix,
            QStringLiteral("отклонение") + unitSuffix,
            QStringLiteral("учтено по")};
}

// Text that does not parse, an empty one included, is returned unchanged, so the stored value
// stays visible.
QString portionTimeText(const QString &iso)
{
    const QDateTime t = QDateTime::fromString(iso, Qt::ISODateWithMs);
    return t.isValid() ? t.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")) : iso;
}

QStringList portionCells(const PortionRow &p)
{
    return {QString::number(p.number), portionTimeText(p.orderedAt), portionTimeText(p.countedAt), p.ordered,
            p.made, p.deviation(), portionCountedByText(p.countedBy)};
}

// Reads nothing from the store: batch.portions must have been filled beforehand, or the portions
// part does not reflect the log.
QString batchReportHtml(const BatchRecord &batch, const QString &lineName)
{
    QString html;
    html += QStringLiteral("<html><body style=\"font-family: 'DejaVu Sans', sans-serif; font-size: 10pt;\">");
    html += QStringLiteral("<h2>%1</h2>").arg(lineName.toHtmlEscaped());
    html += QStringLiteral("<h3>Отчёт о партии № %1</h3>").arg(batch.id);
    html += QStringLiteral("<table cellspacing=\"0\" cellpadding=\"3\">");
    // Both texts go in with one arg call, so a %2 inside a name is not taken for a placeholder.
    const auto row = [&html](const QString &name, const QString &value) {
        html += QStringLiteral("<tr><td>%1</td><td><b>%2</b></td></tr>").arg(name.toHtmlEscaped(), value.toHtmlEscaped());
    };
    row(QStringLiteral("Начало:"), dateTime(batch.startDate, batch.startTime));
    row(QStringLiteral("Окончание:"), dateTime(batch.endDate, batch.endTime));
    row(QStringLiteral("Время партии, мин:"),
        batch.hasLineRow ? batch.batchTime : QStringLiteral("нет данных о линии"));
    row(QStringLiteral("Состояние:"), batchStateText(batch.state()));
    html += QStringLiteral("</table>");

    html += QStringLiteral("<h4>Дозаторы</h4>");
    if (batch.dosers.isEmpty()) {
        html += QStringLiteral("<p>В партии нет записей дозаторов.</p>");
    } else {
        html += QStringLiteral("<table border=\"1\" cellspacing=\"0\" cellpadding=\"4\" width=\"100%\"><tr>");
        for (const QString &h : {QStringLiteral("дозатор"), QStringLiteral("компонент"),
                                 QStringLiteral("вес партии") + unitSuffix, QStringLiteral("вес порции") + unitSuffix,
                                 QStringLiteral("выполнено") + unitSuffix, QStringLiteral("отклонение") + unitSuffix,
                                 QStringLiteral("состояние")})
            html += headerCell(h);
        html += QStringLiteral("</tr>");
        for (const DoserRecord &d : batch.dosers) {
            html += QStringLiteral("<tr>") + cell(d.doserId) + cell(d.component) + cell(d.taskWeight)
                    + cell(d.doseWeight) + cell(d.doneWeight) + cell(d.deviation())
                    + cell(batchStateText(batch.doserState(d))) + QStringLiteral("</tr>");
        }
        html += QStringLiteral("</table>");
        html += unitNote;
    }

    html += QStringLiteral("<h4>Порции</h4>");
    // Tested before the empty list, so that unknown portions are not reported as none counted.
    if (batch.portions.beforeLog) {
        // The batch began before the portion log: only its running total is known, and a list made up from it would be fiction.
        html += QStringLiteral("<p>Партия начата до ведения журнала порций. Отдельные порции в журнале партий не хранятся; "
                               "выполненный вес — итог всех отсчитанных порций.</p>");
    } else if (batch.portions.rows.isEmpty()) {
        html += QStringLiteral("<p>Отсчитанных порций нет.</p>");
    } else {
        for (const QString &doser : portionDosers(batch.portions.rows)) {
            html += QStringLiteral("<p><b>дозатор %1</b></p>").arg(doser.toHtmlEscaped());
            html += QStringLiteral("<table border=\"1\" cellspacing=\"0\" cellpadding=\"4\" width=\"100%\"><tr>");
            for (const QString &h : portionColumns())
                html += headerCell(h);
            html += QStringLiteral("</tr>");
            // The whole list is walked once per doser, so the rows need not be grouped by doser.
            for (const PortionRow &p : batch.portions.rows) {
                if (p.doser != doser)
                    continue;
                html += QStringLiteral("<tr>");
                for (const QString &text : portionCells(p))
                    html += cell(text);
                html += QStringLiteral("</tr>");
            }
            html += QStringLiteral("</table>");
            // The chart stands in for this mark when the report is printed (portionchart.h).
            html += QStringLiteral("<p>%1</p>").arg(chartMark(doser));
        }
    }
    html += QStringLiteral("</body></html>");
    return html;
}

// A print that yields nothing leaves an existing file at path untouched, because the file is
// opened after the PDF is complete. reason may be null.
bool writeBatchReportPdf(const BatchRecord &batch, const QString &lineName, const QString &path, QString *reason)
{
    QByteArray pdf;
    {
        // The buffer writes into pdf, which therefore lives outside this block; at the block's end
        // writer and buffer are gone before the bytes are used.
        QBuffer buffer(&pdf);
        buffer.open(QIODevice::WriteOnly);
        QPdfWriter writer(&buffer);
        writer.setPageSize(QPageSize(QPageSize::A4));
        writer.setPageMargins(QMarginsF(15, 15, 15, 15), QPageLayout::Millimeter);
        writer.setResolution(300);
        writer.setTitle(QStringLiteral("%1: партия № %2").arg(lineName).arg(batch.id));
        writer.setCreator(QStringLiteral("batchpanel"));
        QTextDocument document;
        // Laid out on the writer's own page: print() on its own would add
        // 2 cm margins of its own and squeeze the table until words break.
        document.documentLayout()->setPaintDevice(&writer);
        // Taken in writer dots once size, margins and resolution are set: 210 mm less two 15 mm
        // margins leave 180 mm, about 2126 dots at 300 per inch.
        document.setPageSize(QSizeF(writer.width(), writer.height()));
        document.setDocumentMargin(0);
        // A line breaks only between words; a word too long for its cell stands out of it whole.
        QTextOption option = document.defaultTextOption();
        option.setWrapMode(QTextOption::WordWrap);
        document.setDefaultTextOption(option);
        document.setHtml(batchReportHtml(batch, lineName));
        ChartObject charts(batch.portions.rows);
        placeCharts(document, &charts, batch.portions.rows);
        document.print(&writer);
    }
    if (pdf.isEmpty()) {
        if (reason)
            *reason = QStringLiteral("the PDF writer produced nothing");
        return false;
    }
    return writeFileAtomically(path, pdf, reason);
}

#include "batchreport.moc"
