#pragma once

#include <QCloseEvent>
#include <QList>
#include <QPalette>
#include <QString>
#include <QWidget>

#include <memory>

class QButtonGroup;

#include "doserinfo.h"
#include "linecontroller.h"
#include "modbusregistermap.h"
#include "serialport.h"
#include "w250page.h"
#include "weightentry.h"

class QDialog;
class QLabel;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QVBoxLayout;
class BatchPublisher;
class ComponentEditor;
class DoserFrame;
class JournalDialog;
class ModbusServer;
class KVEL21Link;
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

// The main window: the form, its fields, the message log and the questions,
// bound to the line's controller by signals and slots. Its implementation is
// split by concern over line*.cpp.
class Line : public QWidget
{
    Q_OBJECT

public:
    explicit Line(QWidget *parent = nullptr);
    ~Line() override;

    // Start-up, run once by main() after the window is shown.
    void InitSystem();

    // The batching line the window shows and drives.
    LineController *controller() const { return lineController.get(); }

    // The training panel: "ДЕМО" in the window's top row.
    void setDemoMode(bool demo);
    // EndInOrder() has done its work; the event loops have been told to end.
    bool hasEnded() const { return lineController->hasEnded(); }

    // The doser's page on the window's second tab.
    W250Page *doser(int i) const { return doserPages.value(i, nullptr); }
    // The doser tab shows the parameter page of the line's i-th doser.
    void showDoserPage(int i);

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
    QString GetCurrentDate();
    QString GetCurrentTime();
    void W250ComponentChanged(int id, QString name);
    void SetDoserEnable(int id, bool enable);
    void AllowDosersParametersChange(bool allow);
    void EnterDoseFault(uint code, uint param, QString text, QString description);
    void EnterDoseFaultPlus(QString text, QString name, QString description);
    void EnterDoseFaultMinus(QString text, QString name, QString description);
    void EnterDoserWeightParam(QString &text, QString &name, QString &description);
    // The operator's weight entry checked for its doser and field; false, with
    // a notice naming the field and the limit, when it is refused.
    bool acceptWeightEntry(int i, int role, const QString &text, double *value);
    void EnterDoserTask(QString text, QString name, QString description);
    void EnterDoseWeight(QString text, QString name, QString description);
    void TotalWorkTimeEntered(QString text);
    void StartButtonPressed();
    void StopButtonPressed();
    // SIGTERM, SIGINT: the controller ends in order.
    void EndInOrder();

private:
    // line.cpp
    void InitInterface();
    void buildWaitWindow();
    void buildMessageBoxes();
    void bindController();
    void InitDevices();
    void showNotice(const QString &text);
    // " (hh:mm) text" in the message log and on the standard error stream; answers that line.
    QString appendMessage(const QString &text, const char *separator = " ");
    // The batch questions the controller asks; true for the first choice.
    // Shows the controller's question; its buttons bring the answer back.
    void askQuestion(LineController::Question question, const QString &text);
    void setQuestionButtons(QPushButton *yes, QPushButton *no);
    // The rest of the start-up, once the store has opened (or has not).
    void storeOpened(bool ok);

    // line_plant.cpp
    void InitPlantLink();
    void InitModbusServer();
    ModbusLineValues modbusValues() const;

    // line_doser.cpp
    // A doser the controller made: its page on the second tab, its frame on the first.
    void addDoser(int i, W250 *doser);
    // An entry in a doser frame's field of role 4 to 7, for the doser at busAddress.
    void enterDoserWeight(int busAddress, int role, const QString &text);
    // line_frames.cpp: a doser frame per doser, the first the form's own.
    // The form's frame takes the first doser's bus address; the others are made from the same form.
    void addDoserFrame(int i, int busAddress);
    // The frame of the doser at the bus address; null for none.
    DoserFrame *frameOf(int busAddress) const;
    // The doser's bar: what it has done of its batch weight.
    void showDoserProgress(int doserId);
    // On a line of several dosers the doser tab gets a row of buttons, one per
    // doser by its bus address, that choose whose parameter page it shows.
    void addDoserChoice(int i, int busAddress);
    void addDoserChoiceButton(int i, int busAddress);
    // With more than one doser the frames share the form's frame's place, and
    // the batch time, one for the line, goes beside the message log.
    void layOutDoserFrames();
    void showLineState(linestate state);
    void showDoserWeights(int doserId, const QString &inHopper, const QString &done);
    void showDoserField(int doserId, int role, const QString &text);
    void showWeightUnit(int doserId, const QString &unit);
    void showDoserWorking(int doserId, bool working);
    void showErrorIndicator(int doserId, bool shown);
    void showDoserIncluded(int doserId, bool included);
    void showComponentName(int doserId, const QString &name);
    void showDoserColumn(const QString &text);
    int doserIndexById(const QString &description) const;

    SerialPort serialPort;
    // The port's link, made once the port is open; the console and the
    // devices all talk through it. Goes after them and before the port.
    std::unique_ptr<KVEL21Link> portLink;
    std::unique_ptr<Ui::LineClass> ui;

    QList<DoserFrame *> doserFrames; // in the controller's doser order; the first is the form's

    // Text colour of lineStateLabel in the work, pause and stop states.
    QPalette workPalette;
    QPalette pausePalette;
    QPalette stopPalette;

    // Busy window shown while a doser re-reads its parameters; children of the window.
    QProgressBar *waitProgressBar = nullptr;
    QDialog *waitWindow = nullptr;
    QVBoxLayout *waitLayout = nullptr;
    QLabel *waitLabel = nullptr;

    // Modal notices (start-up errors, recipe completeness).
    QMessageBox *messageBox = nullptr;
    QPushButton *okButton = nullptr;
    // Batch questions; the four buttons are put in and taken out per question.
    QMessageBox *taskQuestionBox = nullptr;
    LineController::Question shownQuestion = LineController::Question::UnfinishedAtStart;
    QPushButton *shownYesButton = nullptr;
    // Notices come one at a time; the next shows once the last is acknowledged.
    QStringList notices;
    void showNextNotice();
    QPushButton *resumeButton = nullptr;
    QPushButton *newTaskButton = nullptr;
    QPushButton *stopWorkButton = nullptr;
    QPushButton *cancelButton = nullptr;
    QPushButton *closeTaskButton = nullptr; // confirms closing an unfinished batch at start-up
    // Where a hopper's leftover goes: into the batch named on the button, or to waste.
    struct LeftoverQuestion
    {
        int doserId = 0;
        QString text;
        QString batchId;
    };
    void askLeftover(int doserId, const QString &text, const QString &batchId);
    void showNextLeftoverQuestion();
    QMessageBox *leftoverBox = nullptr;
    QPushButton *intoBatchButton = nullptr;
    QPushButton *wasteButton = nullptr;
    QList<LeftoverQuestion> leftoverQuestions;

    // The batching line; goes before the port's link its dosers talk through.
    std::unique_ptr<LineController> lineController;
    // The dosers for the settings dialog, as the controller made them.
    QList<W250 *> doserList;
    QList<W250Page *> doserPages; // children of the doser tab, gone before the dosers
    QButtonGroup *doserChoice = nullptr; // null on a line of one
    QWidget *doserChoiceRow = nullptr;

    // Dialogs of the window, windows of their own; null until made.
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
    // The SCADA's view over Modbus TCP; null unless configured.
    ModbusServer *modbusServer = nullptr;
};
