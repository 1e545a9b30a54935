#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class JournalModel;
class PortionsDialog;
class QMessageBox;

namespace Ui {
class JournalDialogClass;
}

// The batch journal on the panel: past batches from data.db newest first,
// a date filter, export of the shown batches to CSV and a PDF report of the
// selected batch, to removable media or the data root's "export" folder.
// Reads only; the line keeps writing meanwhile.
class JournalDialog : public QDialog
{
    Q_OBJECT
public:
    enum Period { Today, SevenDays, AllBatches };

    explicit JournalDialog(QWidget *parent = nullptr);
    ~JournalDialog() override;

    JournalModel *model() const { return m_model; }
    // Where removable media are looked for; by default /media and /run/media in /proc/mounts.
    void setMediaSearch(const QStringList &roots, const QString &mountsFile);
    // The line's name as the report's heading.
    void setLineName(const QString &name) { m_lineName = name; }
    // Events waiting for the plant's MQTT broker; shown with the batch count when set.
    void setQueuedEventsSource(std::function<int()> source) { m_queuedEvents = std::move(source); }

public slots:
    void setPeriod(JournalDialog::Period period);
    // Rereads data.db; every showing does it too.
    void reload();
    // Asks whether to write the batches or their portions, then writes them.
    void exportCsv();
    void exportBatchesCsv();
    void exportPortionsCsv();
    void exportReport();
    // The touched batch's portions in their own dialog.
    void showPortions();

signals:
    // After a file was written under its final name.
    void exported(const QString &path);
    // After an export failed or was refused, with the text the operator saw.
    void exportFailed(const QString &message);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void sizeColumns();
    void scrollRows(int step);
    void updateButtons();
    // Asks for a medium when there is a choice, then hands the folder on.
    void chooseFolder(const std::function<void(const QString &folder, bool removable)> &write);
    void finishExport(bool ok, const QString &path, bool removable, const QString &reason);
    void showMessage(const QString &text);

    std::unique_ptr<Ui::JournalDialogClass> ui;
    JournalModel *m_model = nullptr;       // child of the dialog
    QMessageBox *m_messageBox = nullptr;   // child of the dialog
    QMessageBox *m_mediaBox = nullptr;     // child of the dialog
    QMessageBox *m_csvBox = nullptr;       // child of the dialog
    PortionsDialog *m_portions = nullptr;  // child of the dialog
    Period m_period = AllBatches;
    QStringList m_mediaRoots = {QStringLiteral("/media"), QStringLiteral("/run/media")};
    QString m_mountsFile = QStringLiteral("/proc/mounts");
    QString m_lineName = QStringLiteral("Линия");
    std::function<int()> m_queuedEvents;
};
