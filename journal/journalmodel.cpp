/*
 * Shows the journal as a flat table over batches held in memory. reload opens a new store, counts
 * the matching batches and loads the first page; the view then uses canFetchMore and fetchMore for
 * the next ones. append turns a batch into one Row per doser, and data goes back through that Row
 * to the batch and doser. A failed fetch sets m_failed, which stops further paging until the next
 * reload.
 */
#include "journalmodel.h"

JournalModel::JournalModel(QObject *parent)
    : QAbstractTableModel(parent)
{
}

JournalModel::~JournalModel() = default;

int JournalModel::reload(const QString &dataDbPath, const JournalFilter &filter)
{
    beginResetModel();
    m_batches.clear();
    m_rows.clear();
    m_total = 0;
    m_failed = false;
    m_errorText.clear();
    m_filter = filter;
    // The old store is destroyed here, so a pointer from store() lasts only until the next reload.
    m_store = std::make_unique<JournalStore>(dataDbPath);
    int code = m_store->open();
    if (code == 0)
        code = m_store->countBatches(filter, m_total);
    QList<BatchRecord> page;
    if (code == 0)
        code = m_store->readBatches(filter, 0, pageSize, page);
    if (code == 0) {
        append(page);
    } else {
        m_total = 0;
        m_failed = true;
        m_errorText = m_store->errorText();
    }
    endResetModel();
    return code;
}

// A batch with three dosers adds rows for dosers 0, 1 and 2, one without dosers adds a single row
// with -1. The caller must announce the change to the view first.
void JournalModel::append(const QList<BatchRecord> &batches)
{
    for (const BatchRecord &b : batches) {
        const int index = int(m_batches.size());
        m_batches.append(b);
        if (b.dosers.isEmpty())
            m_rows.append({index, -1});
        for (int d = 0; d < b.dosers.size(); ++d)
            m_rows.append({index, d});
    }
}

// The pointer leads into m_batches and is not to be kept over a reload or fetchMore.
const BatchRecord *JournalModel::batchAt(int row) const
{
    if (row < 0 || row >= m_rows.size())
        return nullptr;
    return &m_batches.at(m_rows.at(row).batch);
}

int JournalModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

int JournalModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

bool JournalModel::canFetchMore(const QModelIndex &parent) const
{
    return !parent.isValid() && !m_failed && m_store && m_batches.size() < m_total;
}

void JournalModel::fetchMore(const QModelIndex &parent)
{
    if (!canFetchMore(parent))
        return;
    QList<BatchRecord> page;
    // Batches started since the count shift the offsets: a page may repeat the
    // last batch shown, never skip one. Repeats are left out by number.
    if (m_store->readBatches(m_filter, int(m_batches.size()), pageSize, page) != 0 || page.isEmpty()) {
        // Without this the view could ask for the same page again and again.
        m_failed = true;
        m_errorText = m_store->errorText();
        return;
    }
    // Ids run downward: with 120 to 71 shown and one new batch, offset 50 starts at 71 again; it
    // is dropped and 70 is the first added.
    const qint64 lastShown = m_batches.last().id;
    QList<BatchRecord> fresh;
    for (const BatchRecord &b : std::as_const(page)) {
        if (b.id < lastShown)
            fresh.append(b);
    }
    if (fresh.isEmpty()) {
        m_failed = true;
        return;
    }
    // Must equal what append adds, as the view is told the range beforehand: batches with 3, 0 and
    // 2 dosers take 3 + 1 + 2 = 6 rows.
    int rows = 0;
    for (const BatchRecord &b : std::as_const(fresh))
        rows += qMax(1, int(b.dosers.size()));
    beginInsertRows(QModelIndex(), int(m_rows.size()), int(m_rows.size()) + rows - 1);
    append(fresh);
    endInsertRows();
}

QVariant JournalModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return QVariant();
    const Row &row = m_rows.at(index.row());
    const BatchRecord &b = m_batches.at(row.batch);
    // Null for a batch without doser rows, whose doser cells then stay empty.
    const DoserRecord *d = row.doser >= 0 ? &b.dosers.at(row.doser) : nullptr;
    if (role == Qt::TextAlignmentRole) {
        // Relies on the enum order: TaskWeight and the columns after it hold weights.
        const bool number = index.column() == Number || index.column() >= TaskWeight;
        return QVariant::fromValue(Qt::Alignment(number ? Qt::AlignRight | Qt::AlignVCenter : Qt::AlignLeft | Qt::AlignVCenter));
    }
    if (role != Qt::DisplayRole)
        return QVariant();
    switch (index.column()) {
    case Number:
        return QString::number(b.id);
    case Start:
        return b.startDate + QLatin1Char('\n') + b.startTime;
    case End:
        return b.endDate.isEmpty() ? QString() : b.endDate + QLatin1Char('\n') + b.endTime;
    case State:
        return batchStateText(b.state());
    case Doser:
        return d ? d->doserId : QString();
    case Component:
        return d ? d->component : QString();
    case TaskWeight:
        return d ? d->taskWeight : QString();
    case DoseWeight:
        return d ? d->doseWeight : QString();
    case DoneWeight:
        return d ? d->doneWeight : QString();
    case Deviation:
        return d ? d->deviation() : QString();
    default:
        return QVariant();
    }
}

QVariant JournalModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    // In the order of Column; moving an enumerator means moving its title.
    static const char *const titles[ColumnCount] = {"№",         "начало",     "окончание",  "состояние",
                                                    "дозатор",   "компонент",  "партия",     "порция",
                                                    "выполнено", "отклонение"};
    return section >= 0 && section < ColumnCount ? QString::fromUtf8(titles[section]) : QVariant();
}
