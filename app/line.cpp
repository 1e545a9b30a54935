// Line: construction, start-up and teardown.
#include "line.h"
#include "ui_line.h"
#include "linetext.h"
#include "batchpublisher.h"
#include "tracelog.h"

#include "batchstore.h"
#include "componenteditor.h"
#include "journaldialog.h"
#include "kvel21link.h"
#include "kvel21testgui.h"
#include "lineeditembedded.h"
#include "receiptbutton.h"
#include "screenplacement.h"
#include "settingsstore.h"
#include "touchsize.h"
#include "w250.h"
#include "w250settings.h"

#include <QApplication>
#include <QCursor>
#include <QDate>
#include <QDialog>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalMapper>
#include <QStyle>
#include <QStyleFactory>
#include <QTabBar>
#include <QTextBrowser>
#include <QTime>
#include <QVBoxLayout>

#include <cstring>

#include <fcntl.h>
#include <unistd.h>

// The header's extern declarations give these constants external linkage, which a namespace-scope
// const would otherwise lack.
const QString comPortName = QStringLiteral("COM1");
const int portReadTimeout = 50;

namespace {

const QColor workColour(25, 140, 25);
const QColor pauseColour(255, 135, 0);
const QColor stopColour(0, 0, 0);

// Text colour for every colour group, so a disabled label keeps its state colour.
QPalette textPalette(const QColor &colour)
{
    QPalette palette;
    palette.setColor(QPalette::All, QPalette::WindowText, colour);
    return palette;
}

// Why a path cannot serve as the line's port, in the operator's words.
QString portProblem(const QString &path)
{
    // Called after the port failed to open. The checks run from the plainest cause to the
    // subtlest, and the first that applies gives the text.
    const QFileInfo info(path);
    if (!info.exists())
        return QStringLiteral("устройство не найдено");
    if (info.isDir())
        return QStringLiteral("это каталог, а не последовательный порт");
    // O_NOCTTY keeps the device from becoming the panel's controlling terminal, and O_NONBLOCK
    // keeps the open from waiting for a carrier signal.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (errno == EBUSY)
            return QStringLiteral("порт занят другой программой");
        if (errno == EACCES || errno == EPERM)
            return QStringLiteral("нет доступа к порту (группа dialout)");
        // strerror() answers in the locale's encoding, hence the conversion from local 8-bit text.
        return QString::fromLocal8Bit(std::strerror(errno));
    }
    // The device did open here, so what remains is whether it is a terminal at all. If it is, the
    // trouble lies in another program's hold on it or in its settings.
    const bool terminal = ::isatty(fd);
    ::close(fd);
    return terminal ? QStringLiteral("порт занят другой программой или не настраивается")
                    : QStringLiteral("это не последовательный порт");
}

// Buttons of the notices are pressed with a finger.
} // namespace

Line::Line(QWidget *parent)
    : QWidget(parent)
    , ui(std::make_unique<Ui::LineClass>())
    , lineController(std::make_unique<LineController>())
{
    // The 1 ms timer resolution the panel asks of Windows is what Linux
    // timers give anyway; there is nothing to request.
    setWindowModality(Qt::ApplicationModal);
    // The form comes first: bindController() connects the controller's signals to widgets that
    // setupUi() creates. No port or device is touched until InitSystem().
    InitInterface();
    bindController();
    if (SettingsStore *settings = SettingsStore::panel()) {
        connect(settings, &SettingsStore::settingChanged, this,
                [this](const QString &name, const QString &oldValue, const QString &newValue) {
                    // All three values go into one arg() call, so a "%1" inside a setting's value
                    // is not taken for a placeholder.
                    appendMessage(QStringLiteral("настройка %1: %2 → %3").arg(name, oldValue, newValue));
                });
    }
}

Line::~Line()
{
    lineController->StopAllDevices();
    // The settings dialog was given this list's address and outlives the controller, so the bare
    // doser pointers are dropped before the dosers are destroyed.
    doserList.clear();
    // The dosers go with it, and the answers still under way with them. The
    // window's children go after it: the doser pages hold their dosers by
    // guarded pointers, the dialogs and the console do nothing with the line
    // as they go.
    lineController.reset();
    // No timer resolution to release; the serial port closes itself.
}

void Line::InitInterface()
{
    ui->setupUi(this);
    ui->demoLabel->hide();

    setFixedSize(1024, 600);
    placeAboveScreenCentre(this);

    ui->lineTabWidget->setCurrentIndex(0);
    // 30 pixels wider than the window, which clips whatever falls outside it.
    ui->lineTabWidget->resize(1054, 600);
    // Pages are switched by the page buttons on them, not by tabs.
    ui->lineTabWidget->tabBar()->hide();

    workPalette = textPalette(workColour);
    pausePalette = textPalette(pauseColour);
    stopPalette = textPalette(stopColour);
    // The label starts in the stop colour; later states arrive through lineStateChanged.
    ui->lineStateLabel->setPalette(stopPalette);

    connect(ui->clearErrorsButton, &QPushButton::clicked, this, &Line::ClearAllSystemInformation);
    connect(ui->upDescrButton, &QPushButton::clicked, this, &Line::UpDescrButtonAction);
    connect(ui->downDescrButton, &QPushButton::clicked, this, &Line::DownDescrButtonAction);
    connect(ui->receiptButton, &ReceiptButton::receiptCanBeSaved, this, &Line::RecipeSave);
    connect(ui->receiptButton, &ReceiptButton::receiptCanBeRewrited, this, &Line::RecipeRewrite);
    // RecipeLoad has a one-argument and a two-argument form, so the slot must be picked by its
    // signature.
    connect(ui->receiptButton, &ReceiptButton::receiptCanBeLoaded, this, qOverload<QString>(&Line::RecipeLoad));
    connect(ui->receiptButton, &ReceiptButton::createReceiptButtonClicked, this, &Line::ShowSaveRecipeDialog);
    connect(ui->receiptButton, &ReceiptButton::receiptDialogOpened, this, &Line::ShowRecipeDialog);

    buildWaitWindow();
    buildMessageBoxes();

    componentEditor = new ComponentEditor(this);
    // Needs the component editor, so that is made first. The doser list goes in by address and is
    // still empty here, as the dosers are created only in InitDevices().
    w250Settings = new W250Settings(componentEditor, &doserList, this);
    connect(ui->addComponentButton, &QPushButton::clicked, componentEditor, &QWidget::show);
    connect(ui->w250SettingsButton, &QPushButton::clicked, w250Settings, &QWidget::show);
    connect(ui->totalWorkTime, &LineEditEmbedded::textEdited, this, &Line::TotalWorkTimeEntered);

    journalDialog = new JournalDialog(this);
    journalDialog->setLineName(windowTitle());
    // open() returns at once, so the batch and its signals go on behind the journal.
    connect(ui->journalButton, &QPushButton::clicked, journalDialog, &QDialog::open);
}

void Line::buildWaitWindow()
{
    // The hints ask for a title bar without a close button: the window goes away when the
    // parameter walk stops, not at the operator's wish.
    waitWindow = new QDialog(this, Qt::Dialog | Qt::WindowTitleHint | Qt::MSWindowsFixedSizeDialogHint);
    waitWindow->setObjectName(QStringLiteral("waitWindow"));
    waitWindow->setWindowTitle(QString());
    waitWindow->setModal(true);

    waitLayout = new QVBoxLayout(waitWindow);
    waitLabel = new QLabel(waitWindow);
    waitLabel->setFont(font());
    waitLabel->setAlignment(Qt::AlignCenter);
    waitLabel->setMinimumWidth(360);
    waitProgressBar = new QProgressBar(waitWindow);
    waitProgressBar->setTextVisible(false);
    // An equal minimum and maximum make Qt draw a moving busy indicator instead of a share of work
    // done.
    waitProgressBar->setRange(0, 0);
    // The factory returns null for a style that is not available, so Fusion stands in; with
    // neither, the bar keeps the application's style.
    QStyle *barStyle = QStyleFactory::create(QStringLiteral("Plastique"));
    if (!barStyle)
        barStyle = QStyleFactory::create(QStringLiteral("Fusion"));
    if (barStyle) {
        // setStyle() does not take ownership, so the bar is made the style's parent and deletes
        // it.
        barStyle->setParent(waitProgressBar);
        waitProgressBar->setStyle(barStyle);
    }
    waitLayout->addWidget(waitLabel);
    waitLayout->addWidget(waitProgressBar);
    waitWindow->hide();
}

void Line::buildMessageBoxes()
{
    messageBox = new QMessageBox(this);
    messageBox->setObjectName(QStringLiteral("messageBox"));
    messageBox->setIcon(QMessageBox::Warning);
    messageBox->setWindowTitle(QStringLiteral("сообщение"));
    // Notices are read as HTML, so a literal "<" or "&" in a text has to be escaped before it
    // reaches showNotice().
    messageBox->setTextFormat(Qt::RichText);
    okButton = messageBox->addButton(QStringLiteral("Ok"), QMessageBox::AcceptRole);
    okButton->setObjectName(QStringLiteral("okButton"));
    makeTouchSized(okButton);

    taskQuestionBox = new QMessageBox(this);
    taskQuestionBox->setObjectName(QStringLiteral("taskQuestionBox"));
    taskQuestionBox->setIcon(QMessageBox::Information);
    taskQuestionBox->setWindowTitle(QStringLiteral("сообщение"));

    // These five are only children of the box for now. setQuestionButtons() moves two of them into
    // the button row for each question, and hiding them keeps the rest from appearing loose inside
    // the box.
    resumeButton = new QPushButton(QStringLiteral("возобновить работу"), taskQuestionBox);
    resumeButton->setObjectName(QStringLiteral("resumeButton"));
    newTaskButton = new QPushButton(QStringLiteral("новое задание"), taskQuestionBox);
    newTaskButton->setObjectName(QStringLiteral("newTaskButton"));
    stopWorkButton = new QPushButton(QStringLiteral("остановить работу"), taskQuestionBox);
    stopWorkButton->setObjectName(QStringLiteral("stopWorkButton"));
    cancelButton = new QPushButton(QStringLiteral("отмена"), taskQuestionBox);
    cancelButton->setObjectName(QStringLiteral("cancelButton"));
    closeTaskButton = new QPushButton(QStringLiteral("закрыть задание"), taskQuestionBox);
    closeTaskButton->setObjectName(QStringLiteral("closeTaskButton"));
    for (QPushButton *button : {resumeButton, newTaskButton, stopWorkButton, cancelButton, closeTaskButton}) {
        makeTouchSized(button);
        button->hide();
    }
    // The answer goes back once the box has closed: a follow-up question may reuse the box.
    connect(taskQuestionBox, &QDialog::finished, this, [this] {
        // Anything but the first button counts as the second choice, including a box closed
        // without a click.
        const bool first = taskQuestionBox->clickedButton() == shownYesButton;
        // The question is copied into the call because shownQuestion may already hold the next one
        // when the queued call runs. With the controller as context, the call is dropped if the
        // controller is destroyed first.
        QMetaObject::invokeMethod(
            lineController.get(), [c = lineController.get(), q = shownQuestion, first] { c->answerQuestion(q, first); },
            Qt::QueuedConnection);
    });
    // The notice on show stays at the head of the list until its box closes. With A shown and B
    // waiting, Ok removes A and opens B.
    connect(messageBox, &QDialog::finished, this, [this] {
        if (!notices.isEmpty())
            notices.removeFirst();
        showNextNotice();
    });

    // Asked while the kernel goes on: shown, not executed, and answered from its buttons.
    leftoverBox = new QMessageBox(this);
    leftoverBox->setObjectName(QStringLiteral("leftoverBox"));
    leftoverBox->setIcon(QMessageBox::Question);
    leftoverBox->setWindowTitle(QStringLiteral("сообщение"));
    leftoverBox->setWindowModality(Qt::ApplicationModal);
    // Has no text yet, since the batch number differs with each question;
    // showNextLeftoverQuestion() fills it in.
    intoBatchButton = leftoverBox->addButton(QString(), QMessageBox::YesRole);
    intoBatchButton->setObjectName(QStringLiteral("intoBatchButton"));
    wasteButton = leftoverBox->addButton(QStringLiteral("в отход"), QMessageBox::NoRole);
    wasteButton->setObjectName(QStringLiteral("wasteButton"));
    makeTouchSized(intoBatchButton);
    makeTouchSized(wasteButton);
    connect(leftoverBox, &QMessageBox::buttonClicked, this, [this](QAbstractButton *button) {
        if (leftoverQuestions.isEmpty())
            return;
        // New questions are added at the end, so the first in the list is the one on screen and
        // its doser gets the answer.
        const int doserId = leftoverQuestions.takeFirst().doserId;
        lineController->answerLeftover(doserId, button == intoBatchButton);
        showNextLeftoverQuestion();
    });
}

void Line::InitSystem()
{
    serialPort.open(comPortName);
    serialPort.setReadTimeout(portReadTimeout);

    if (!serialPort.isOpen()) {
        // Without the port nothing else starts: no devices, kernel loop or console.
        const QString path = SerialPort::devicePath(comPortName);
        const QString why = comPortName + QStringLiteral(" (") + path + QStringLiteral("): ") + portProblem(path);
        appendMessage(why);
        // The notice does not block. The window stays up with its log, but the start and stop
        // buttons do nothing, because they are connected only in storeOpened().
        showNotice(QStringLiteral("Ошибка инициализации COM порта"));
        return;
    }

    // Holds a bare pointer to serialPort, which is declared before it in the class and so is
    // destroyed after it.
    portLink = std::make_unique<KVEL21Link>(&serialPort);
    // The console sets the shared port to its own 115200 bit/s and 70 ms before any device exists.
    testConsole = new kvel21testgui(portLink.get(), this);
    QFont consoleFont = QApplication::font();
    consoleFont.setPointSize(8);
    testConsole->setFont(consoleFont);
    connect(ui->notisLabel, &QPushButton::clicked, this, &Line::ShowKvel21TestGui);
    connect(testConsole, &kvel21testgui::lineReleased, this, &Line::HideKvel21TestGui);

    // Comes last because the dosers are created on the link made above.
    InitDevices();
}

void Line::setDemoMode(bool demo)
{
    // Hidden by InitInterface(), so the label stays out of sight unless this is called with true.
    ui->demoLabel->setVisible(demo);
}

QString Line::appendMessage(const QString &text, const char *separator)
{
    const QString line = QStringLiteral(" (") + GetCurrentTime() + QLatin1Char(')') + QLatin1String(separator) + text;
    ui->errorTextBrowser->append(line);
    // The kiosk's journal keeps what the operator was shown.
    logLine(QStringLiteral("\n") + line + QStringLiteral("\n"));
    return line;
}

void Line::showNotice(const QString &text)
{
    notices.append(text);
    // While a box is open the text only waits; the box's finished handler brings it up later.
    if (!messageBox->isVisible())
        showNextNotice();
}

void Line::showNextNotice()
{
    // Ends the chain: the finished handler calls this after each notice, also after the last one.
    if (notices.isEmpty())
        return;
    messageBox->setText(notices.first());
    messageBox->open();
}

void Line::bindController()
{
    // Everything is bound in the constructor, before InitDevices() creates any doser. A
    // doserCreated signal sent earlier would leave that doser without its page and frame.
    LineController *c = lineController.get();
    connect(c, &LineController::questionAsked, this, &Line::askQuestion);
    // While the doser's pages are on screen the batch stands still and the doser polls itself.
    c->setKernelHold([this] { return ui->doser_tab->isVisible(); });
    // A resting kernel holds at once, not at its next look.
    connect(ui->lineTabWidget, &QTabWidget::currentChanged, c, &LineController::wakeKernel);
    // Only the exact value 0, spaces aside, forbids resting; an unset variable or another value
    // leaves the controller's own setting.
    if (qEnvironmentVariable("BATCHPANEL_KERNEL_REST").trimmed() == QLatin1String("0"))
        c->setRestAllowed(false);
    c->setRecipeNameSource([this] { return ui->receiptButton->text(); });
    connect(c, &LineController::doserCreated, this, &Line::addDoser);
    connect(c, &LineController::messageLogged, ui->errorTextBrowser, &QTextBrowser::append);
    connect(c, &LineController::doserColumnChanged, this, &Line::showDoserColumn);
    connect(c, &LineController::noticeRaised, this, &Line::showNotice);
    connect(c, &LineController::lineStateChanged, this, &Line::showLineState);
    connect(c, &LineController::totalWorkTimeChanged, ui->totalWorkTime, &QLineEdit::setText);
    connect(c, &LineController::doserWeightsChanged, this, &Line::showDoserWeights);
    connect(c, &LineController::doserFieldChanged, this, &Line::showDoserField);
    connect(c, &LineController::weightUnitChanged, this, &Line::showWeightUnit);
    connect(c, &LineController::doserWorkingChanged, this, &Line::showDoserWorking);
    connect(c, &LineController::errorIndicatorChanged, this, &Line::showErrorIndicator);
    connect(c, &LineController::doserIncludedChanged, this, &Line::showDoserIncluded);
    connect(c, &LineController::componentNameChanged, this, &Line::showComponentName);
    // The walk reports no share of work done to this window, so only the doser's name is shown.
    // show() does not block, so the replies keep coming.
    connect(c, &LineController::parametersWalkStarted, this, [this](const QString &doserName) {
        waitLabel->setText(QStringLiteral("опрос параметров: %1").arg(doserName));
        waitProgressBar->hide();
        waitWindow->show();
    });
    connect(c, &LineController::leftoverQuestionRaised, this, &Line::askLeftover);
    // The bar is shown again so that the wait window is back in the state buildWaitWindow() left
    // it in.
    connect(c, &LineController::parametersWalkStopped, this, [this] {
        waitWindow->hide();
        waitProgressBar->show();
    });
}

void Line::askQuestion(LineController::Question question, const QString &text)
{
    // The first button of each pair is the one reported as true to answerQuestion(): resume, close
    // the batch or stop the work. A new question needs its own pair here, or the box keeps the
    // previous one.
    switch (question) {
    case LineController::Question::UnfinishedAtStart:
        setQuestionButtons(resumeButton, newTaskButton);
        break;
    case LineController::Question::CloseUnfinished:
        setQuestionButtons(closeTaskButton, cancelButton);
        break;
    case LineController::Question::StopUnfinished:
        setQuestionButtons(stopWorkButton, cancelButton);
        break;
    }
    // Must be set before the box opens, since the finished handler reads it to tell the controller
    // which question was answered. The answer does not come back from this call.
    shownQuestion = question;
    taskQuestionBox->setText(text);
    taskQuestionBox->open();
}

void Line::setQuestionButtons(QPushButton *yes, QPushButton *no)
{
    // A button the question does not use stays the box's child, out of its button row.
    for (QPushButton *button : {resumeButton, newTaskButton, stopWorkButton, cancelButton, closeTaskButton}) {
        if (button == yes || button == no)
            continue;
        // removeButton() also clears the button's parent. Without the setParent() below, the
        // button would belong to nobody and would not be deleted with the box.
        taskQuestionBox->removeButton(button);
        button->setParent(taskQuestionBox);
        button->hide();
    }
    taskQuestionBox->addButton(yes, QMessageBox::YesRole);
    taskQuestionBox->addButton(no, QMessageBox::NoRole);
    // Buttons hidden explicitly stay hidden when their box is shown, so the chosen two have to be
    // shown themselves.
    yes->show();
    no->show();
    // The finished handler compares the clicked button with this one, so it has to change together
    // with the pair.
    shownYesButton = yes;
}

// One hopper's question at a time; the others wait their turn.
void Line::askLeftover(int doserId, const QString &text, const QString &batchId)
{
    leftoverQuestions.append({doserId, text, batchId});
    if (!leftoverBox->isVisible())
        showNextLeftoverQuestion();
}

void Line::showNextLeftoverQuestion()
{
    if (leftoverQuestions.isEmpty())
        return;
    // The question is only looked at here and leaves the list when a button is clicked. That keeps
    // the list's head and the box's text on the same doser.
    const LeftoverQuestion &q = leftoverQuestions.first();
    // For batch 17 the button reads "в партию № 17".
    intoBatchButton->setText(QStringLiteral("в партию № %1").arg(q.batchId));
    leftoverBox->setText(q.text);
    // show() keeps the application modality set when the box was built, whereas open() would make
    // it window modal.
    leftoverBox->show();
}

void Line::InitDevices()
{
    // createDosers() announces each doser by doserCreated, and addDoser() handles it. The frames
    // are laid out only afterwards, when their number is known and the space can be shared.
    lineController->setUp();
    lineController->createDosers(portLink.get());
    layOutDoserFrames();
    connect(w250Settings, &W250Settings::w250ComponentChanged, lineController.get(),
            &LineController::W250ComponentChanged);

    // Connected before the database is opened, so the result is received whether it comes during
    // the call or later.
    connect(lineController.get(), &LineController::storeOpened, this, &Line::storeOpened);
    lineController->InitDataDb();
}

void Line::storeOpened(bool ok)
{
    // A failed store ends the start-up here: no plant link, no Modbus server, no recipe and no
    // kernel, and the start and stop buttons stay unconnected.
    if (!ok) {
        // A file that would not open at all has no reason from SQLite: the path says where.
        const QString why = lineController->storeErrorText();
        appendMessage(QStringLiteral("Ошибка инициализации базы данных истории веса: ")
                      + lineController->storePath() + (why.isEmpty() ? QString() : QStringLiteral(": ") + why));
        showNotice(QStringLiteral("Ошибка инициализации базы данных истории веса"));
        return;
    }
    InitPlantLink();
    InitModbusServer();
    // The last recipe is loaded only when no unfinished batch is reported, so it does not replace
    // the fields while the operator still has to decide about that batch. With no remembered path
    // the fields stay as they are.
    if (!lineController->CheckUnfinishedTask()) {
        const QString path = ui->receiptButton->lastReceiptPath();
        if (!path.isEmpty())
            RecipeLoad(path, ui->receiptButton->lastReceiptName());
    }

    // Connected only now, so a press before the store is open has no effect. This must run once: a
    // second pass would connect the buttons again, and one press would then act twice.
    connect(ui->startButton, &QPushButton::clicked, this, &Line::StartButtonPressed);
    connect(ui->stopButton, &QPushButton::clicked, this, &Line::StopButtonPressed);
    // Started last, when the store, the outside links and the recipe are in place.
    lineController->startKernel();
}

void Line::ShowKvel21TestGui()
{
    // Closed but still finishing its last transaction: the port keeps the
    // console's settings until then, and those are not the ones to keep.
    if (consoleHasLine)
        return;
    // Raised before anything else, so a second press cannot save the console's port settings over
    // the devices' own. It falls only when HideKvel21TestGui() has put those settings back.
    consoleHasLine = true;
    lineController->StopAllDevices();
    // Override cursors form a stack, so this needs exactly one restoreOverrideCursor(), made in
    // HideKvel21TestGui().
    QApplication::setOverrideCursor(QCursor(Qt::ArrowCursor));
    // Read while the devices' settings are still in force, before the console is shown and can
    // change them.
    savedBaudRate = serialPort.baudRate();
    savedReadTimeout = serialPort.readTimeout();
    testConsole->show();
}

void Line::HideKvel21TestGui()
{
    // Runs on the console's lineReleased signal and not on its closing, as a transaction may still
    // be under way when the window disappears.
    QApplication::restoreOverrideCursor();
    // Through the link: the port is its worker's while it runs. The devices
    // go on, and the console may be shown again, once both are in force.
    portLink->setBaudRate(savedBaudRate);
    portLink->setReadTimeout(savedReadTimeout, this, [this](int) {
        consoleHasLine = false;
        lineController->ResumeAllDevices();
    });
}

void Line::closeEvent(QCloseEvent *event)
{
    // Closing only logs and accepts; the devices are stopped later, in the destructor.
    logLine("\n Application is closed");
    event->accept();
}

QString Line::GetCurrentDate()
{
    // The controller's static function is used so that the window and the controller write dates
    // alike.
    return LineController::GetCurrentDate();
}

QString Line::GetCurrentTime()
{
    return LineController::GetCurrentTime();
}

void Line::StartButtonPressed()
{
    // Reached only after storeOpened() has succeeded; whether a batch may start is for the
    // controller to decide.
    lineController->StartButtonPressed();
}

void Line::StopButtonPressed()
{
    lineController->StopButtonPressed();
}

void Line::EndInOrder()
{
    // Only passes the request on; hasEnded() tells when the controller has finished.
    lineController->EndInOrder();
}
