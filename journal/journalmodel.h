#pragma once

#include "journalstore.h"

#include <QAbstractTableModel>

#include <memory>

// The journal as a table, one row per batch and doser, newest first. Batches
// come from the store a page at a time as the view scrolls down, so ten
// thousand batches cost the first page only until someone looks further.
class JournalModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    enum Column { Number, Start, End, State, Doser, Component, TaskWeight, DoseWeight, DoneWeight, Deviation, ColumnCount };

    explicit JournalModel(QObject *parent = nullptr);
    ~JournalModel() override;

    // Reopens dataDbPath and loads the first page of the batches the filter
    // lets through; answers the store's result code (the model is empty then).
    int reload(const QString &dataDbPath, const JournalFilter &filter);

    int totalBatches() const { return m_total; }
    int loadedBatches() const { return int(m_batches.size()); }
    const BatchRecord *batchAt(int row) const;
    JournalStore *store() const { return m_store.get(); }
    const JournalFilter &filter() const { return m_filter; }
    const QString &errorText() const { return m_errorText; }

    static constexpr int pageSize = 50;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    bool canFetchMore(const QModelIndex &parent) const override;
    void fetchMore(const QModelIndex &parent) override;

private:
    struct Row
    {
        int batch;
        int doser; // -1: a batch without doser rows
    };
    void append(const QList<BatchRecord> &batches);

    std::unique_ptr<JournalStore> m_store;
    JournalFilter m_filter;
    QList<BatchRecord> m_batches;
    QList<Row> m_rows;
    int m_total = 0;
    bool m_failed = false;
    QString m_errorText;
};
