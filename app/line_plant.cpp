// Line: batch events for the plant's broker, when one is configured.
#include "line.h"
#include "ui_line.h"

#include "batchpublisher.h"
#include "journaldialog.h"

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
    const LineController *c = lineController.get();
    connect(c, &LineController::lineStatePublished, publisher, &BatchPublisher::lineStateChanged);
    connect(c, &LineController::batchStarted, publisher, &BatchPublisher::batchStarted);
    connect(c, &LineController::portionCounted, publisher, &BatchPublisher::portionCounted);
    connect(c, &LineController::batchPaused, publisher, &BatchPublisher::batchPaused);
    connect(c, &LineController::batchResumed, publisher, &BatchPublisher::batchResumed);
    connect(c, &LineController::batchFinished, publisher, &BatchPublisher::batchFinished);
    connect(c, &LineController::unfinishedBatchFound, publisher, &BatchPublisher::unfinishedBatchFound);
    connect(c, &LineController::doserError, publisher, &BatchPublisher::doserError);
    // The state set before the publisher existed.
    lineController->announceLineState();
}
