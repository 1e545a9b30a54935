#pragma once

#include "mqttoutbox.h"
#include "mqttsettings.h"

#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

class MqttLink;

// Batch events for the plant: every event goes first into an outbox of its
// own next to data.db and leaves it only when the broker acknowledged it, so
// nothing is lost while the broker or the network is away. Lives on the GUI
// thread; a slot does one short SQLite transaction and wakes the network
// thread, never more.
//
// Topics under batchpanel/<line>/: state (retained), batch/<id>/started,
// .../portion, .../paused, .../resumed, .../finished, doser/<n>/error.
// Payloads are JSON with "schema" and a never reused "event" id.
using DoserComponents = QList<std::pair<int, QString>>; // bus address, component

class BatchPublisher : public QObject
{
    Q_OBJECT
public:
    static constexpr int schemaVersion = 1;

    // nullptr unless BATCHPANEL_MQTT_URL is set; a bad setting gives a clear message through connectionChanged and stderr, never a crash.
    static BatchPublisher *fromEnvironment(QObject *parent = nullptr);
    // outboxPath: the outbox file; dataDbPath: the batch store the finished
    // records are read from (read-only).
    BatchPublisher(const MqttSettings &settings, const QString &outboxPath, const QString &dataDbPath,
                   QObject *parent = nullptr);
    ~BatchPublisher() override;

    int queuedEvents() const;                       // events in the outbox, for the journal dialog
    // The outbox file under a data root's miscdb/.
    static QString outboxPath(const QString &miscDbDir);

public slots:
    // state: "work"|"stop"|"pause"; on a line of several dosers the state also
    // lists each doser's component, by bus address in the line's order.
    void lineStateChanged(const QString &state, const QString &batchId, const QString &component,
                          const DoserComponents &dosers = {});
    void batchStarted(const QString &batchId);
    // Weights go out with the doser's decimals ("10.010"), as the store keeps them.
    // portion and ordered: the portion's number and ordered weight in the log (0 and empty when unknown).
    void portionCounted(const QString &batchId, int doser, double weight, double doneWeight, int decimals,
                        int portion = 0, const QString &ordered = QString());
    void batchPaused(const QString &batchId, const QString &reason);
    void batchResumed(const QString &batchId);
    void batchFinished(const QString &batchId);     // the record as the journal shows it: read it with journal/ (JournalStore) from data.db, read-only
    // At start-up, a batch the store holds without an end: paused, as the
    // journal counts it, until the operator resumes or closes it.
    void unfinishedBatchFound(const QString &batchId);
    void doserError(int doser, int code, const QString &text);

signals:
    void connectionChanged(bool up, const QString &message);   // once per change; I put the message into the message log
    // The outbox filled and its oldest portions began to give way (count: the
    // first drop), or it has room again (count: all dropped meanwhile).
    void eventsDropped(int count, const QString &message);

private:
    enum Kind { Event, Portion, State };
    // pausedBatch: the batch the events leave paused from this one on (empty:
    // none), for an event that changes it.
    void append(Kind kind, const QString &topic, class QJsonObject &payload,
                const std::optional<QString> &pausedBatch = std::nullopt);
    bool readRecord(const QString &batchId, struct BatchRecord &record) const;
    void announce(bool up, const QString &message);
    // The latest state again, as a new event: after a reconnection the last
    // will stands in its place, and a consumer drops a number it has seen.
    void putStateBack();

    MqttSettings m_settings;
    QString m_dataDbPath;
    MqttOutbox::Share m_share;
    std::unique_ptr<MqttOutbox> m_outbox;
    std::unique_ptr<MqttLink> m_link;
    std::atomic<int> m_queued{0};
    int m_droppedSinceFull = 0; // above 0 while the outbox is full
    QString m_pausedBatch;      // as the outbox keeps it
};
