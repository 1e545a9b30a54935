#pragma once

#include <QCloseEvent>
#include <QElapsedTimer>
#include <QList>
#include <QPalette>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "serialport.h"
#include "w250page.h"
#include "weightentry.h"

class QCheckBox;
class QDialog;
class QGroupBox;
class QLabel;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QSignalMapper;
class QVBoxLayout;
class QDate;
class QTime;
class BatchPublisher;
class ComponentEditor;
class JournalDialog;
class BatchStore;
class Device;
class KVEL21Device;
class KVEL21Link;
class LineEditEmbedded;
class W250;
class W250Settings;
class kvel21testgui;

namespace Ui {
class LineClass;
}

// The only port the window opens; there is no setting for it.
extern const QString comPortName;
// Read time-out given to the port right after it is opened, ms.
extern const int portReadTimeout;
// Dosers on this line.
constexpr int DOSER_COUNT = 1;

enum linestate { WORK_STATE = 0, STOP_STATE = 1, PAUSE_STATE = 2 };

// The window's record of one doser in the batch; weights in the doser's unit.
struct DoserInfo
{
    bool included = false;
    qint32 doserId = 0;
    QString tableName;
    QString productName;
    QString weightUnit;
    double doseFaultMinus = 0;
    qint32 phaseDuration = 0; // ms
    qint32 lastTick = 0;      // lineClock ms
    qint32 phaseStart = 0;    // lineClock ms
    double taskWeight = 0;
    double doseWeight = 0;
    double haveDoneWeight = 0;
    double weightInHopper = 0;
    double lastDoseWeight = 0;
    qint32 weightInHopperState = 0; // 1 from ordering a portion until it is counted
    qint32 workPhase = 0;           // 1 portion ordered, 0 check the hopper, 2 hopper not empty
    bool butchFinished = false;
    bool hasError = false;
    QString lastErrorText;
    bool isWorking = false;

    // Counting what went into the batch.
    qint64 doseCounterAtOrder = -1; // the doser's dose counter (0/5) when the pending portion was ordered; -1 unknown
    bool leftoverCheck = false;     // a new batch's first unload takes what lies in the hopper into the batch
    bool weightAnswered = false;    // this pass's weight read (0/0) was answered by the doser
    bool unsaved = false;           // haveDoneWeight holds a count the store has not taken yet
    QString toleranceErrorText;     // a portion outside its tolerance (error 6), logged and not yet reset
    QString unreadNotice;           // the doser's column while parameters it did not give stay unread
};

// One write queued by an operator entry, sent by the next kernel pass. A
// command that takes no value (an error reset) writes 0.
struct UserCommand
{
    QString deviceName;
    int code = 0;
    int param = 0;
    std::optional<double> value; // rounded to the decimals
    int decimals = 0;
    bool operator==(const UserCommand &o) const
    {
        return deviceName == o.deviceName && code == o.code && param == o.param && value == o.value
               && decimals == o.decimals;
    }
};

// The main window and, at the same time, the controller of the batching line.
// One class by design; its implementation is split by concern over line*.cpp.
class Line : public QWidget
{
    Q_OBJECT

public:
    explicit Line(QWidget *parent = nullptr);
    ~Line() override;

    // Start-up, run once by main() after the window is shown.
    void InitSystem();

    // The texts GetCurrentDate() and GetCurrentTime() give for any moment.
    static QString dateText(const QDate &date);
    static QString timeText(const QTime &time);

    // Half of one portion's share of the batch time, ms (truncated).
    static int phaseDurationFor(double totalWorkTime, double taskWeight, double doseWeight);
    // The next portion: what remains spread over one portion more than the
    // whole portion weights it holds, so no portion exceeds doseWeight.
    static double portionWeightFor(double remaining, double doseWeight, double *portions = nullptr);
    // The batch time as the operator may enter it, in minutes.
    static WeightEntry checkWorkTime(const QString &text);

    // The training panel: "ДЕМО" in the window's top row.
    void setDemoMode(bool demo);
    // EndInOrder() has done its work; the event loops have been told to end.
    bool hasEnded() const { return ended; }

    linestate currentLineState() const { return lineState; }
    QString currentTask() const { return currentTaskId; }
    const DoserInfo &doserInfo(int i) const { return dosers[i]; }
    // The doser's page on the window's second tab, and the doser itself.
    W250Page *doser(int i) const { return doserPages.value(i, nullptr); }
    W250 *doserDevice(int i) const { return doserList.value(i, nullptr); }

public slots:
    void ClearAllSystemInformation();
    void ShowKvel21TestGui();
    void HideKvel21TestGui();
    void DownDescrButtonAction();
    void UpDescrButtonAction();
    bool IsCurrentRecipeCorrect();
    bool RecipeSaveActions(QString path);
    void RecipeSave(QString path);
    void RecipeRewrite(QString path);
    void RecipeLoad(QString path, QString name);
    void RecipeLoad(QString path);
    void ShowSaveRecipeDialog();
    void ShowRecipeDialog();
    void closeEvent(QCloseEvent *event) override;
    void MySleep(uint mSec, bool erg_bool);
    void MySleep(uint mSec);
    QString GetCurrentDate();
    QString GetCurrentTime();
    void W250ComponentChanged(int id, QString name);
    void SetDoserEnable(int id, bool enable);
    void IncludeDoserInWork(int id);
    void AllowIncludeingDosersInWork(bool allow);
    void AllowDosersParametersChange(bool allow);
    void EnterDoseFault(uint code, uint param, QString text, QString description);
    void EnterDoseFaultPlus(QString text, QString name, QString description);
    void EnterDoseFaultMinus(QString text, QString name, QString description);
    void EnterDoserWeightParam(QString &text, QString &name, QString &description);
    // The operator's weight entry checked for its doser and field; false, with
    // a notice naming the field and the limit, when it is refused.
    bool acceptWeightEntry(int i, int role, const QString &text, double *value);
    // The batch (role 4) or portion (role 5) weight of a doser, on screen, in
    // the record and, while a batch runs, in the store: for entries, recipes
    // and a resumed batch alike.
    void setDoserWeight(int i, int role, double value);
    void setTotalWorkTime(double minutes);
    void EnterDoserTask(QString text, QString name, QString description);
    void EnterDoseWeight(QString text, QString name, QString description);
    void HasW250ConnectionOkMes(QString text, int address0, int address1, int address2, int address3);
    void HasW250ErrorMes(qint32 code, QString text, int address0, int address1, int address2, int address3);
    void HasW250StateMes(qint32, QString, int, int, int, int) {}
    void HasW250ErrorResetMes(QString text, int address0, int address1, int address2, int address3);
    void W250LastTaskFinished(bool finished, int address0, int address1, int address2, int address3);
    void W250IsWorking(bool working, int address0, int address1, int address2, int address3);
    void HasW250Answer(int code, int param, QString data, int address0, int address1, int address2, int address3);
    void HasW250SysMes(QString text, int address0, int address1, int address2, int address3);
    void TotalWorkTimeEntered(QString text);
    void StartButtonPressed();
    void RestoreTask(QString id, linestate state);
    int StartTask();
    void StopButtonPressed();
    void PauseTask();
    void StopTask();
    void UpdateDosersInfo();
    void LinePauseState() {}
    void MainKernelLoop();
    // SIGTERM, SIGINT: pause a running batch as the operator would, keep its
    // record, close the store and end the event loops.
    void EndInOrder();

private:
    // line.cpp
    void InitInterface();
    void buildWaitWindow();
    void buildMessageBoxes();
    void InitDevices();
    void showNotice(const QString &text);
    // " (hh:mm) text" in the message log and on the standard error stream; answers that line.
    QString appendMessage(const QString &text, const char *separator = " ");

    // line_kernel.cpp
    // The answer to one request of the kernel: whether the doser gave it, and what it said.
    struct Answer
    {
        bool answered = false;
        QString data;
    };
    using AnswerThen = std::function<void(const Answer &)>;
    using Done = std::function<void()>;
    enum class Count { Counted, NotYet, NotMade };
    using CountThen = std::function<void(Count)>;
    struct SettleState
    {
        bool settled = true;
        bool silent = false;
    };

    void SetLineState(linestate state);
    // A kernel pass's steps; each calls done once its last request is answered.
    void ProcessUserWriteInputCommands(const Done &done);
    void UpdateAllDevicesInformation(const Done &done);
    void updateDeviceInformation(int from, const Done &done);
    void LineStatesProcess(const Done &done);
    void LineWorkState(const Done &done);
    void checkDosersBeforeWork(int from, const Done &done);
    void workOnDosers(int from, const Done &done);
    void LineStopState(const Done &done);
    // Resets the dosers and closes the stopped batch in the store; in a pass
    // (done given) once the resets are answered, else at once.
    void closeStoppedBatch(const Done &done = {});
    void endStoppedBatch();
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
    void StopAllDevices();
    void ResumeAllDevices();
    bool dosersParametersKnown();
    bool devicesPolled();
    // " (hh:mm)  ЗАДАНИЕ ... \"recipe\"" in the message log.
    void logBatchEvent(const QString &event);
    bool batchEntriesValid();
    // Sends one request; its own answer (key: code × 256 + param, or
    // anyAnswer) or the guard's time-out goes to then. A send that answers
    // false sent nothing: then has it at once, unanswered.
    static constexpr int anyAnswer = -1;
    void awaitAnswer(KVEL21Device *device, int key, const std::function<bool()> &send, const AnswerThen &then);
    void answerAwaited(const Answer &answer);
    void answerTimedOut();
    // The next step of a pass, once no parameter walk holds the line and
    // writes the operator asked to go first have gone.
    void continueAfterWalk(const Done &step);
    void resumeAfterWalk();
    void readCounter(int i, const std::function<void(bool answered, qint64 counter)> &then);
    void countOrderedPortion(int i, const CountThen &then);
    void countPendingAtResume(int i, const CountThen &then);
    Count countFromHopper(int i, const QString &why);
    void addToBatch(int i, double weight, const char *prefix);
    void orderPortion(int i, const Done &done);
    void workOnPortion(int i, const Done &done);
    void pauseWithMessage(int i, const QString &text);
    void handleToleranceError(int i, const std::function<void(bool standing)> &then);
    void settleHoppersAtStop(int from, const SettleState &state, const std::function<void(const SettleState &)> &then);
    bool saveUnsavedCounts();

    // line_history.cpp
    bool InitDataDb();
    bool CheckUnfinishedTask();
    QString unfinishedBatchText(const QString &id);
    // Answers ok; when a store call failed, first writes prefix + the store's error text.
    bool stored(bool ok, const char *prefix);
    // The batch store's error text, for the operator's messages.
    QString storeErrorText() const;

    // line_plant.cpp
    void InitPlantLink();
    void publishLineState();
    void publishPortion(int i, double weight);

    // line_doser.cpp
    void WireDoserFields();
    int doserIndexByAddress(int address0, int address1, int address2, int address3) const;
    int doserIndexById(const QString &description) const;
    int doserIndexByBusAddress(int id) const;
    int doserIndexOf(const KVEL21Device *device) const;
    // " (hh:mm) name: text" in the message log and the doser's message column; answers that line.
    QString showDoserMessage(int i, const QString &text);
    QList<LineEditEmbedded *> fieldsWithRole(int role, const QString &description) const;
    QLabel *labelWithRole(int role, const QString &description) const;
    void showErrorIndicator(int i, bool shown);

    SerialPort serialPort;
    // The port's link, made once the port is open; the console and the
    // devices all talk through it. Goes after them and before the port.
    std::unique_ptr<KVEL21Link> portLink;
    std::unique_ptr<Ui::LineClass> ui;

    // The form's own widgets, collected once before any device page exists;
    // per-doser widgets are found in them by role and bus address.
    QList<QCheckBox *> checkBoxes;
    QList<QGroupBox *> groupBoxes;
    QList<QLabel *> labels;
    QList<QPushButton *> pushButtons;
    QList<LineEditEmbedded *> lineEdits;
    // A doser's widgets that every kernel pass touches, found once by role
    // and bus address when the dosers are made, not on every reply.
    struct DoserWidgets
    {
        // A weight as UpdateDosersInfo last wrote it, so an unchanged one is
        // not formatted again on every pass.
        struct Weight
        {
            QList<LineEditEmbedded *> fields;
            bool formatted = false;
            double value = 0;
            int decimals = 0;
            QString text;
        };
        Weight hopperWeight;                  // role 3
        Weight doneWeight;                    // role 8
        QLabel *errorIndicator = nullptr;     // role 9
    };
    DoserWidgets doserWidgets[DOSER_COUNT];
    QSignalMapper *includeMapper = nullptr;

    // Text colour of lineStateLabel in the work, pause and stop states.
    QPalette workPalette;
    QPalette pausePalette;
    QPalette stopPalette;

    // Busy window shown while a doser re-reads its parameters.
    QProgressBar *waitProgressBar = nullptr;
    QDialog *waitWindow = nullptr;
    QVBoxLayout *waitLayout = nullptr;
    QLabel *waitLabel = nullptr;

    // Modal notices (start-up errors, recipe completeness).
    QMessageBox *messageBox = nullptr;
    QPushButton *okButton = nullptr;
    // Batch questions; the four buttons are put in and taken out per question.
    QMessageBox *taskQuestionBox = nullptr;
    QPushButton *resumeButton = nullptr;
    QPushButton *newTaskButton = nullptr;
    QPushButton *stopWorkButton = nullptr;
    QPushButton *cancelButton = nullptr;
    QPushButton *closeTaskButton = nullptr; // confirms closing an unfinished batch at start-up

    // The line controller.
    QList<UserCommand> userCommands;
    quint8 requestPhase = 0;
    quint8 requestStatus = 0;
    QList<Device *> deviceList; // owning
    QElapsedTimer lineClock;
    DoserInfo dosers[DOSER_COUNT];
    QList<W250 *> doserList;
    QList<W250Page *> doserPages; // children of the doser tab, gone before the dosers
    linestate lineState = STOP_STATE;
    double totalWorkTime = 30;
    QString currentTaskId;
    QList<Device *> pollList;
    QTimer kernelTimer;
    bool kernelBusy = false;
    bool endRequested = false; // no kernel pass starts once the panel is told to end
    bool ended = false;
    bool parametersWalk = false; // a doser's parameters are being read after its connection came up
    // The kernel's request in flight: only its own answer (or the link's
    // no-answer for it) goes on with the pass.
    struct Awaited
    {
        int doser = -1;
        int key = -1;
        AnswerThen then;
    } awaited;
    QTimer answerGuard;
    QList<Done> stepsAfterWalk;
    bool writesFirst = false; // queued writes go before the kernel's next request
    // An operator's stop in pause: the hoppers go into the batch before it is closed.
    bool settleAtStop = false;
    bool settleErrorsReset = false;
    int settleSilentPasses = 0;
    static constexpr int settleSilentPassLimit = 20;
    QElapsedTimer unreadClock; // paces the re-reads of unread parameters; its own, a start does not restart it

    // The batch store; null until InitDataDb().
    std::unique_ptr<BatchStore> batchStore;

    // Dialogs of the window, without parent; null until made.
    ComponentEditor *componentEditor = nullptr;
    W250Settings *w250Settings = nullptr;
    // Port settings kept while the test console is open; the console made once the port is.
    int savedBaudRate = 0;
    int savedReadTimeout = 0;
    bool consoleHasLine = false; // from its showing until it has released the line
    kvel21testgui *testConsole = nullptr;
    JournalDialog *journalDialog = nullptr; // child of the window
    // Batch events to the plant's broker; null unless configured.
    BatchPublisher *publisher = nullptr;
};
