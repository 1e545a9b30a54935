#pragma once

#include "device.h"
#include "dosercycle.h"
#include "doserinfo.h"
#include "doserlist.h"
#include "weightentry.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QDate;
class QTime;
class BatchStore;
class KVEL21Device;
class KVEL21Link;
class W250;

// The batching line without a screen: the line state, the batch, the 50 ms
// kernel pass and the batch store, over one DoserCycle per doser (its record
// and its portion cycle), whose requests go out in the kernel's turn.
// What the operator sees is emitted; what the operator is asked is emitted
// too, and the kernel holds the batch the question is about until
// answerQuestion() brings the answer.
class LineController : public QObject, private CycleLine
{
    Q_OBJECT

public:
    // What the controller asks the operator; the first choice resumes,
    // closes the batch or stops the work.
    enum class Question { UnfinishedAtStart, CloseUnfinished, StopUnfinished };
    Q_ENUM(Question)

    explicit LineController(QObject *parent = nullptr);
    ~LineController() override;

    // The texts GetCurrentDate() and GetCurrentTime() give for any moment.
    static QString dateText(const QDate &date);
    static QString timeText(const QTime &time);
    static QString GetCurrentDate();
    static QString GetCurrentTime();
    // Half of one portion's share of the batch time, ms (truncated).
    static int phaseDurationFor(double totalWorkTime, double taskWeight, double doseWeight);
    // The batch time as the operator may enter it, in minutes.
    static WeightEntry checkWorkTime(const QString &text);
    static WeightEntry checkWorkTime(double minutes);

    // Hooks of the one who shows the line; unset, nothing holds the kernel
    // and the recipe has no name.
    // True while the kernel is to stand still (the doser's pages are on screen).
    void setKernelHold(std::function<bool()> holds) { kernelHold = std::move(holds); }
    void setRecipeNameSource(std::function<QString()> name) { recipeName = std::move(name); }

    // Start-up: the stopped line, its batch time and clock; then the dosers
    // on the link, the store, the unfinished batch, the kernel.
    void setUp();
    // The line's dosers on the link, one W250 per bus address of the list
    // (BATCHPANEL_DOSERS unless given), in its order. A refused list makes no
    // doser and says why in the message log; the panel runs without them.
    void createDosers(KVEL21Link *link);
    void createDosers(KVEL21Link *link, const DoserListSetting &list);
    // Opens data.db on the store's thread: a damaged file set aside, the
    // tables made, batches without a doser row closed, the unfinished batch
    // read. storeOpened() tells how it went.
    void InitDataDb();
    // Once the store is open: true while an unfinished batch stays (asked
    // about, resumed, left as it is for the next start, or being closed once
    // its hoppers are settled).
    bool CheckUnfinishedTask();
    // The question waiting for the operator's answer, if any.
    std::optional<Question> pendingQuestion() const { return asked; }
    void startKernel();
    // The state the plant is told once its publisher exists.
    void announceLineState();

    linestate currentLineState() const { return lineState; }
    QString currentTask() const override { return currentTaskId; }
    double currentTotalWorkTime() const { return totalWorkTime; }
    int doserCount() const { return int(cycles.size()); }
    const DoserInfo &doserInfo(int i) const { return cycles.at(i)->record(); }
    W250 *doserDevice(int i) const { return i >= 0 && i < cycles.size() ? cycles.at(i)->doser() : nullptr; }
    int doserIndexByBusAddress(int id) const;
    bool hasEnded() const { return ended; }
    bool isKernelRunning() const { return kernelTimer.isActive(); }
    // A stopped line with nothing to do rests: the link reads every doser's
    // weight on its own and the kernel passes again only once a reply
    // changes, or something is asked of the line. Allowed unless the passes
    // themselves are watched (the Modbus heartbeat counts them).
    void setRestAllowed(bool allowed);
    bool isResting() const { return resting; }
    // Kernel passes since start-up: a heartbeat for the plant.
    quint32 kernelPassCount() const { return kernelPasses; }
    // Seconds the current batch has been in work since it started (since the panel started, for a resumed one).
    quint32 workSeconds() const;
    StoreWorker &store() const override { return *batchStore; }
    const QString &storePath() const { return storePathName; }
    // The reason of the store's last refusal.
    QString storeErrorText() const;

    bool IsCurrentRecipeCorrect();
    // A tolerance (33/0, 34/0) for doser i: at most its capacity and, once
    // the portion weight is known, at most the portion.
    WeightEntry checkTolerance(int i, double value) const;

public slots:
    void StartButtonPressed();
    void StopButtonPressed();
    // Pauses a running batch as the operator's "пауза" does; nothing otherwise.
    void pauseRunningBatch();
    void RestoreTask(QString id, linestate state);
    // Starts a batch in the store; the line runs once the store has it.
    void StartTask();
    void PauseTask();
    void StopTask();
    // SIGTERM, SIGINT: pause a running batch as the operator would, keep its
    // record, close the store and end the event loops.
    void EndInOrder();
    void MainKernelLoop();
    // Something the kernel must act on: a resting kernel passes again.
    void wakeKernel();
    void UpdateDosersInfo();
    void LinePauseState() {}

    // Operator entries, checked by whoever took them.
    // The batch (role 4) or portion (role 5) weight of a doser, in the record
    // and, while a batch runs, in the store: for entries, recipes and a
    // resumed batch alike.
    void setDoserWeight(int i, int role, double value);
    void setTotalWorkTime(double minutes);
    // A tolerance (33 "+", 34 "-") written by the next kernel pass.
    void EnterDoseFault(int i, int code, int param, double value);
    void W250ComponentChanged(int id, QString name);
    void SetDoserEnable(int id, bool enable);
    // The operator's answer to leftoverQuestionRaised: into the batch it named, or to waste.
    void answerLeftover(int doserId, bool intoBatch);
    // The operator's answer to questionAsked: firstChoice for its first
    // button. An answer to a question no longer asked is dropped.
    void answerQuestion(LineController::Question question, bool firstChoice);

    // The test console takes the line and gives it back.
    void StopAllDevices();
    void ResumeAllDevices();
    void rearmDeviceMessages();

    void HasW250ConnectionOkMes(QString text, int address0, int address1, int address2, int address3);
    void HasW250ErrorMes(qint32 code, QString text, int address0, int address1, int address2, int address3);
    void HasW250ErrorResetMes(QString text, int address0, int address1, int address2, int address3);
    void W250LastTaskFinished(bool finished, int address0, int address1, int address2, int address3);
    void W250IsWorking(bool working, int address0, int address1, int address2, int address3);
    void HasW250SysMes(QString text, int address0, int address1, int address2, int address3);

signals:
    // A doser made on the link, before the controller listens to it.
    void doserCreated(int i, W250 *doser);
    // InitDataDb() has ended: the store opened, or not (why in storeErrorText()).
    void storeOpened(bool ok);
    // " (hh:mm) text": a line of the message log.
    void messageLogged(const QString &line);
    // The doser's message column; empty clears it.
    void doserColumnChanged(const QString &text);
    // A notice for the operator; the controller does not wait for it.
    void noticeRaised(const QString &text);
    // A question for the operator, answered by answerQuestion(); until then
    // the batch it is about stays as it is.
    void questionAsked(LineController::Question question, const QString &text);
    void lineStateChanged(linestate state);
    // A kernel pass has ended, its last request answered.
    void kernelPassEnded();
    void totalWorkTimeChanged(const QString &text);
    // What lies in the hopper and what went into the batch, with the doser's decimals.
    void doserWeightsChanged(int doserId, const QString &inHopper, const QString &done);
    // A doser's field (4 batch, 5 portion, 6 and 7 tolerances) shows text.
    void doserFieldChanged(int doserId, int role, const QString &text);
    void weightUnitChanged(int doserId, const QString &unit);
    void doserWorkingChanged(int doserId, bool working);
    void errorIndicatorChanged(int doserId, bool shown);
    void doserIncludedChanged(int doserId, bool included);
    void componentNameChanged(int doserId, const QString &name);
    void parametersWalkStarted(const QString &doserName);
    void parametersWalkStopped();

    // Batch events for the plant.
    // dosers: each doser's bus address and component, in the line's order.
    void lineStatePublished(const QString &state, const QString &batchId, const QString &component,
                            const QList<std::pair<int, QString>> &dosers);
    void batchStarted(const QString &batchId);
    // portion: its number in the log (0 when the store did not take it); ordered: the weight ordered as stored, empty without an order.
    void portionCounted(const QString &batchId, int doser, double weight, double doneWeight, int decimals, int portion,
                        const QString &ordered);
    void batchPaused(const QString &batchId, const QString &reason);
    void batchResumed(const QString &batchId);
    void batchFinished(const QString &batchId);
    void unfinishedBatchFound(const QString &batchId);
    void doserError(int doser, int code, const QString &text);
    // A hopper holds material that is not the batch's own count: where does
    // it go, into batch batchId or to waste? Answered by answerLeftover();
    // the doser waits for it.
    void leftoverQuestionRaised(int doserId, const QString &text, const QString &batchId);

private:
    // The answer to one request of the kernel: whether the doser gave it, and what it said.
    using Answer = DeviceAnswer;
    using AnswerThen = std::function<void(const Answer &)>;
    using Done = std::function<void()>;
    using SettleState = DoserCycle::SettleState;

    // linecontroller.cpp
    void SetLineState(linestate state);
    void takeStartedBatch(const QString &id);
    void exitEventLoop();
    // The end waits this long at most for the store to take what it has not yet.
    static constexpr int endStoreWaitMs = 5000;
    QString appendMessage(const QString &text, const char *separator = " ");
    // " (hh:mm) name: text" in the message log and the doser's message column; answers that line.
    QString showDoserMessage(int i, const QString &text);
    void showNotice(const QString &text);
    void ask(Question question, const QString &text);
    // The unfinished batch's answer: resumed, or closed once its hoppers settle.
    void resumeUnfinished();
    void closeUnfinished();
    void stopPausedBatch();
    bool dosersParametersKnown();
    bool devicesPolled();
    bool batchEntriesValid();
    // " (hh:mm)  ЗАДАНИЕ ... \"recipe\"" in the message log.
    void logBatchEvent(const QString &event);
    void publishLineState();
    void publishPortion(int i, double weight, const PortionRow &row);
    int doserIndexByAddress(int address0, int address1, int address2, int address3) const;
    // doserreplies.cpp
    void toleranceAnswered(int i, int code);

    DoserInfo &record(int i) { return cycles.at(i)->record(); }
    const DoserInfo &record(int i) const { return cycles.at(i)->record(); }
    W250 *doserAt(int i) const { return cycles.at(i)->doser(); }
    // CycleLine: a cycle's requests, in the kernel's turn.
    void read(KVEL21Device *doser, quint8 code, quint8 param, const DeviceAnswerThen &then) override;
    void write(KVEL21Device *doser, quint8 code, quint8 param, double value, int decimals,
               const DeviceAnswerThen &then) override;
    bool pausedThisPass() const override { return pausedByDoser; }
    void storeRefused(const QString &why) override { lastStoreError = why; }
    void setSettleAtStop(bool settling, bool abandon = false);
    // A batch is open and not being closed: entries go into its record. One
    // being closed keeps what it had; the entries are for the next batch.
    bool batchTakesEntries() const { return !currentTaskId.isEmpty() && !settleAtStop; }

    // linekernel.cpp
    // A kernel pass's steps; each calls done once its last request is answered.
    void ProcessUserWriteInputCommands(const Done &done);
    void UpdateAllDevicesInformation(const Done &done);
    void updateDeviceInformation(int i, const Done &done);
    void LineStatesProcess(const Done &done);
    bool canRest() const;
    void beginRest();
    // A request to a doser whose answer (or no-answer) goes to then; an
    // inactive device or a value its format cannot carry is answered at once, unanswered.
    void ReadDeviceValue(KVEL21Device *device, quint8 code, quint8 param, bool force, const AnswerThen &then);
    void WriteDeviceInteger(KVEL21Device *device, quint8 code, quint8 param, int value, bool force,
                            const AnswerThen &then);
    void WriteDeviceValue(KVEL21Device *device, quint8 code, quint8 param, double value, int decimals, bool force,
                          const AnswerThen &then);
    void writeDevice(KVEL21Device *device, quint8 code, quint8 param, double value, int decimals, bool force,
                     const AnswerThen &then);
    void QueueUserCommand(const QString &deviceName, int code, int param, std::optional<double> value,
                          int decimals);
    void ResetAllDeviceErrors();
    // Sends one request with the completion its own answer (or no-answer)
    // takes to then. A send that answers false sent nothing: then has it at
    // once, unanswered.
    void awaitAnswer(const std::function<bool(DeviceAnswerThen)> &send, const AnswerThen &then);
    // Runs step for every index at once, each doser's requests interleaved
    // on the bus with the others'; done once every one has ended.
    void forEachAtOnce(const QList<int> &indices, const std::function<void(int, const Done &)> &step, const Done &done);
    // The next step of a pass, once no parameter walk holds the line and
    // writes the operator asked to go first have gone.
    void continueAfterWalk(const Done &step);
    void resumeAfterWalk();

    // portioncycle.cpp: the line's side of the portion cycle
    void LineWorkState(const Done &done);
    void checkDosersBeforeWork(int from, const Done &done);
    void workOnDosers(const Done &done);
    void LineStopState(const Done &done);
    // Resets the dosers and closes the stopped batch in the store once the
    // resets are answered; a batch whose counts are not stored stays open.
    void closeStoppedBatch(const Done &done);
    void endStoppedBatch();
    void pauseWithMessage(int i, const QString &text);
    void settleHoppersAtStop(int from, const SettleState &state, const std::function<void(const SettleState &)> &then);
    // Writes every count the store has not taken; then learns whether all are stored.
    void saveUnsavedCounts(const std::function<void(bool stored)> &then);
    bool countsStored() const;
    bool countsRefused() const;

    // batchhistory.cpp
    struct OpenedStore;
    struct StoredBatch;
    static OpenedStore openStore(BatchStore &store, const QStringList &doserTables, const QString &date,
                                 const QString &time);
    void storeOpenedWith(const QString &path, const OpenedStore &opened);
    static StoredBatch readStoredBatch(BatchStore &store, const QString &id, const QStringList &tables);
    // Reads the batch back and takes it up in state; then, if given, once done.
    void restoreTask(const QString &id, linestate state, const Done &then);
    void applyStoredBatch(const QString &id, linestate state, const StoredBatch &batch);
    // Answers answer.ok; when the store call failed, first writes prefix + its reason.
    bool stored(const StoreAnswer &answer, const char *prefix);
    // A write whose failure is only logged, with prefix.
    void storeWrite(std::function<bool(BatchStore &)> write, const char *prefix);

    std::optional<Question> asked;
    QString unfinishedText; // the unfinished batch's lines, for its questions
    std::function<bool()> kernelHold;
    std::function<QString()> recipeName;

    QList<UserCommand> userCommands;
    quint8 requestPhase = 0;
    quint8 requestStatus = 0;
    QElapsedTimer lineClock;
    quint32 kernelPasses = 0;
    qint64 workMsBefore = 0; // the batch's work before the current stretch of it
    // One cycle per doser of the line, in its order; each owns its W250. Made
    // once, when the dosers are made: records are reached by reference from requests under way.
    QList<DoserCycle *> cycles;
    // The weights last shown per doser, so an unchanged weight is not sent 20 times a second.
    QStringList shownInHopper;
    QStringList shownDone;
    // A doser paused the line in this pass: the others order no new portion.
    bool pausedByDoser = false;
    linestate lineState = STOP_STATE;
    double totalWorkTime = 30;
    QString currentTaskId;
    QTimer kernelTimer;
    static constexpr int kernelPeriodMs = 50;
    static constexpr int workTimeDecimals = 2;
    static constexpr int maxWorkMinutes = 9999;
    // At rest the kernel only looks this often whether the line still may.
    static constexpr int restCheckMs = 1000;
    bool restAllowed = true;
    bool resting = false;
    QList<int> restWatches; // the link's watch per doser while resting
    bool kernelBusy = false;
    bool endRequested = false; // no kernel pass starts once the panel is told to end
    bool ended = false;
    bool parametersWalk = false; // a doser's parameters are being read after its connection came up
    QList<Done> stepsAfterWalk;
    bool writesFirst = false; // queued writes go before the kernel's next request
    // An operator's stop in pause: the hoppers go into the batch before it is closed.
    bool settleAtStop = false;
    bool settleErrorsReset = false;
    bool abandoning = false; // the batch is closed unfinished: its hoppers' material goes where the operator says
    int settleSilentPasses = 0;
    static constexpr int settleSilentPassLimit = 20;
    QElapsedTimer unreadClock; // paces the re-reads of unread parameters; its own, a start does not restart it

    // The batch store, on a thread of its own; opened by InitDataDb().
    std::unique_ptr<StoreWorker> batchStore = std::make_unique<StoreWorker>();
    QString storePathName;
    QString lastStoreError;
    bool storeReadable = false;    // the start-up read the unfinished batches
    QString unfinishedAtOpen;      // the unfinished batch the start-up found
    bool closedEmptyAtOpen = false; // it closed batches without doser rows
    bool restoring = false;        // a batch is being read back: the kernel holds it meanwhile
    bool starting = false;         // a start is with the store
    bool exitDone = false;
    bool closeHeld = false;        // a stopped batch waits for its counts to be stored
};
