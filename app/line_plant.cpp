// Line: the plant's view of the line: batch events for its broker and the
// Modbus TCP server for its SCADA, each when configured.
#include "line.h"
#include "ui_line.h"

#include "batchpublisher.h"
#include "modbusserver.h"
#include "w250.h"
#include "journaldialog.h"

#include <QTextBrowser>

// A null publisher ends the method before anything is connected, so the lambdas below can use the
// member without testing it. With a publisher, its messages go to the window and the controller's
// batch events go straight to it, without passing through this class.
void Line::InitPlantLink()
{
    publisher = BatchPublisher::fromEnvironment(this);
    if (!publisher)
        return;
    // Once per change of the broker connection, not per retry.
    connect(publisher, &BatchPublisher::connectionChanged, this, [this](bool, const QString &message) {
        appendMessage(message);
    });
    // The journal dialog gets a function rather than a number, so the count of queued events is
    // worked out whenever it calls, not fixed here.
    journalDialog->setQueuedEventsSource([this] { return publisher->queuedEvents(); });
    connect(publisher, &BatchPublisher::eventsDropped, this, [this](int, const QString &message) {
        appendMessage(message);
    });
    const LineController *c = lineController.get();
    // These connections must precede announceLineState() at the end: a signal emitted before its
    // connection is lost, and the publisher would miss the line's present state.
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

void Line::InitModbusServer()
{
    const ModbusSettings settings = modbusSettingsFromEnvironment();
    // A refusal is shown before the enabled test, so the operator sees it even when the settings
    // leave the server off.
    if (!settings.refusal.isEmpty())
        appendMessage(settings.refusal);
    if (!settings.enabled)
        return;
    modbusServer = new ModbusServer(settings, this);
    QString problem;
    if (!modbusServer->start(&problem)) {
        // The failed server is deleted and the member cleared, so a non-null modbusServer means
        // one that started. Returning here also leaves the controller's rest setting untouched.
        appendMessage(problem);
        delete modbusServer;
        modbusServer = nullptr;
        return;
    }
    appendMessage(QStringLiteral("Modbus TCP: %1:%2").arg(settings.host).arg(modbusServer->port()));
    connect(modbusServer, &ModbusServer::message, this, [this](const QString &text) { appendMessage(text); });
    connect(modbusServer, &ModbusServer::pauseRequested, lineController.get(), &LineController::pauseRunningBatch);
    // The heartbeat counts kernel passes: they go on on a stopped line too.
    lineController->setRestAllowed(false);
    // The end of a kernel pass triggers a new snapshot, so the values are collected between
    // passes. The lambda uses modbusServer unchecked because this connection is made only after a
    // successful start.
    connect(lineController.get(), &LineController::kernelPassEnded, this,
            [this] { modbusServer->publish(modbusValues()); });
    // Gives the server real values at once, without waiting for the first pass to end.
    modbusServer->publish(modbusValues());
}

// Builds a whole new snapshot per call and keeps nothing between calls. Dosers are appended in the
// controller's index order, so an entry's position in the list equals its doser index.
ModbusLineValues Line::modbusValues() const
{
    const LineController *c = lineController.get();
    ModbusLineValues v;
    v.kernelPasses = c->kernelPassCount();
    v.lineState = c->currentLineState();
    // A task that is empty or not a plain number gives 0, since toUInt() returns 0 when the
    // conversion fails.
    v.batchNumber = c->currentTask().toUInt();
    v.workSeconds = c->workSeconds();
    for (int i = 0; i < c->doserCount(); ++i) {
        const DoserInfo &d = c->doserInfo(i);
        const W250 *doser = c->doserDevice(i);
        ModbusDoserValues m;
        m.busAddress = d.doserId;
        // An active doser still waiting for its check is reported as not connected.
        m.connected = doser->isActive() && !doser->isNeedToBeChecked();
        m.errorPresent = doser->isErrorPresent();
        // The code is passed on only together with the error flag; otherwise it is 0.
        m.errorCode = doser->isErrorPresent() ? doser->getErrorCode() : 0;
        m.workPhase = d.workPhase;
        m.decimals = doser->weightDecimals();
        m.weightInHopper = d.weightInHopper;
        m.lastDose = d.lastDoseWeight;
        m.doneWeight = d.haveDoneWeight;
        m.batchWeight = d.taskWeight;
        m.portionWeight = d.doseWeight;
        m.portionsCounted = d.portionsCounted;
        v.dosers.append(m);
    }
    return v;
}
