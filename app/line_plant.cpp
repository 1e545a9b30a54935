// Line: batch events for the plant's broker, when one is configured.
#include "line.h"
#include "ui_line.h"

#include "batchpublisher.h"
#include "batchstore.h"
#include "journaldialog.h"
#include "w250.h"

#include <QTextBrowser>

void Line::InitPlantLink()
{
    publisher = BatchPublisher::fromEnvironment(this);
    if (!publisher)
        return;
    // Once per change of the broker connection, not per retry.
    connect(publisher, &BatchPublisher::connectionChanged, this, [this](bool, const QString &message) {
        appendMessage(message);
    });
    journalDialog->setQueuedEventsSource([this] { return publisher->queuedEvents(); });
    connect(publisher, &BatchPublisher::eventsDropped, this, [this](int, const QString &message) {
        appendMessage(message);
    });
    // The state set before the publisher existed; otherwise the broker would
    // get back the last state the outbox kept from before a restart. A batch
    // the store holds without an end is paused, as the journal counts it,
    // while the restart question waits for the operator: not a stopped line.
    QStringList unfinished;
    if (stored(batchStore->unfinishedBatches(&unfinished), "\n InitPlantLink db error 1 = ") && !unfinished.isEmpty())
        publisher->unfinishedBatchFound(unfinished.first());
    else
        publishLineState();
}

void Line::publishLineState()
{
    if (!publisher)
        return;
    static const char *const names[] = {"work", "stop", "pause"};
    publisher->lineStateChanged(QString::fromLatin1(names[lineState]), currentTaskId, dosers[0].productName);
}

void Line::publishPortion(int i, double weight)
{
    if (publisher)
        publisher->portionCounted(currentTaskId, dosers[i].doserId, weight, dosers[i].haveDoneWeight,
                                  doserList.at(i)->weightDecimals());
}
