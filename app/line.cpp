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
#include "eventwait.h"
#include "lineeditembedded.h"
#include "receiptbutton.h"
#include "screenplacement.h"
#include "touchsize.h"
#include "w250.h"
#include "w250settings.h"

#include <QApplication>
#include <QCheckBox>
#include <QCursor>
#include <QDate>
#include <QDialog>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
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

#include <climits>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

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
    const QFileInfo info(path);
    if (!info.exists())
        return QStringLiteral("устройство не найдено");
    if (info.isDir())
        return QStringLiteral("это каталог, а не последовательный порт");
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (errno == EBUSY)
            return QStringLiteral("порт занят другой программой");
        if (errno == EACCES || errno == EPERM)
            return QStringLiteral("нет доступа к порту (группа dialout)");
        return QString::fromLocal8Bit(std::strerror(errno));
    }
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
    InitInterface();
    bindController();
}

Line::~Line()
{
    lineController->StopAllDevices();
    delete w250Settings;
    delete componentEditor;
    doserList.clear();
    qDeleteAll(doserPages);
    doserPages.clear();
    // The dosers go with it, and the answers still under way with them.
    lineController.reset();
    delete testConsole;

    delete waitProgressBar;
    delete waitLabel;
    delete waitLayout;
    delete waitWindow;
    // The question buttons are owned by the box only while a question shows them.
    delete resumeButton;
    delete newTaskButton;
    delete stopWorkButton;
    delete cancelButton;
    delete closeTaskButton;
    delete taskQuestionBox;
    delete messageBox;
    // No timer resolution to release; the serial port closes itself.
}

void Line::InitInterface()
{
    ui->setupUi(this);
    ui->demoLabel->hide();

    setFixedSize(1024, 600);
    placeAboveScreenCentre(this);

    ui->lineTabWidget->setCurrentIndex(0);
    ui->lineTabWidget->resize(1054, 600);
    // Pages are switched by the page buttons on them, not by tabs.
    ui->lineTabWidget->tabBar()->hide();

    workPalette = textPalette(workColour);
    pausePalette = textPalette(pauseColour);
    stopPalette = textPalette(stopColour);
    ui->lineStateLabel->setPalette(stopPalette);

    // Taken before any device page exists, so they hold the form's widgets only.
    checkBoxes = findChildren<QCheckBox *>();
    groupBoxes = findChildren<QGroupBox *>();
    labels = findChildren<QLabel *>();
    pushButtons = findChildren<QPushButton *>();
    lineEdits = findChildren<LineEditEmbedded *>();

    connect(ui->clearErrorsButton, &QPushButton::clicked, this, &Line::ClearAllSystemInformation);
    connect(ui->upDescrButton, &QPushButton::clicked, this, &Line::UpDescrButtonAction);
    connect(ui->downDescrButton, &QPushButton::clicked, this, &Line::DownDescrButtonAction);
    connect(ui->receiptButton, &ReceiptButton::receiptCanBeSaved, this, &Line::RecipeSave);
    connect(ui->receiptButton, &ReceiptButton::receiptCanBeRewrited, this, &Line::RecipeRewrite);
    connect(ui->receiptButton, &ReceiptButton::receiptCanBeLoaded, this, qOverload<QString>(&Line::RecipeLoad));
    connect(ui->receiptButton, &ReceiptButton::createReceiptButtonClicked, this, &Line::ShowSaveRecipeDialog);
    connect(ui->receiptButton, &ReceiptButton::receiptDialogOpened, this, &Line::ShowRecipeDialog);

    buildWaitWindow();
    buildMessageBoxes();

    componentEditor = new ComponentEditor();
    w250Settings = new W250Settings(componentEditor, &doserList);
    connect(ui->addComponentButton, &QPushButton::clicked, componentEditor, &QWidget::show);
    connect(ui->w250SettingsButton, &QPushButton::clicked, w250Settings, &QWidget::show);
    connect(ui->totalWorkTime, &LineEditEmbedded::textEdited, this, &Line::TotalWorkTimeEntered);

    journalDialog = new JournalDialog(this);
    journalDialog->setLineName(windowTitle());
    connect(ui->journalButton, &QPushButton::clicked, journalDialog, &QDialog::open);
}

void Line::buildWaitWindow()
{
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
    waitProgressBar->setRange(0, 0);
    QStyle *barStyle = QStyleFactory::create(QStringLiteral("Plastique"));
    if (!barStyle)
        barStyle = QStyleFactory::create(QStringLiteral("Fusion"));
    if (barStyle) {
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
    messageBox->setTextFormat(Qt::RichText);
    okButton = messageBox->addButton(QStringLiteral("Ok"), QMessageBox::AcceptRole);
    okButton->setObjectName(QStringLiteral("okButton"));
    makeTouchSized(okButton);

    taskQuestionBox = new QMessageBox(this);
    taskQuestionBox->setObjectName(QStringLiteral("taskQuestionBox"));
    taskQuestionBox->setIcon(QMessageBox::Information);
    taskQuestionBox->setWindowTitle(QStringLiteral("сообщение"));

    resumeButton = new QPushButton(QStringLiteral("возобновить работу"));
    resumeButton->setObjectName(QStringLiteral("resumeButton"));
    newTaskButton = new QPushButton(QStringLiteral("новое задание"));
    newTaskButton->setObjectName(QStringLiteral("newTaskButton"));
    stopWorkButton = new QPushButton(QStringLiteral("остановить работу"));
    stopWorkButton->setObjectName(QStringLiteral("stopWorkButton"));
    cancelButton = new QPushButton(QStringLiteral("отмена"));
    cancelButton->setObjectName(QStringLiteral("cancelButton"));
    closeTaskButton = new QPushButton(QStringLiteral("закрыть задание"));
    closeTaskButton->setObjectName(QStringLiteral("closeTaskButton"));
    for (QPushButton *button : {resumeButton, newTaskButton, stopWorkButton, cancelButton, closeTaskButton})
        makeTouchSized(button);

    // Asked while the kernel goes on: shown, not executed, and answered from its buttons.
    leftoverBox = new QMessageBox(this);
    leftoverBox->setObjectName(QStringLiteral("leftoverBox"));
    leftoverBox->setIcon(QMessageBox::Question);
    leftoverBox->setWindowTitle(QStringLiteral("сообщение"));
    leftoverBox->setWindowModality(Qt::ApplicationModal);
    intoBatchButton = leftoverBox->addButton(QString(), QMessageBox::YesRole);
    intoBatchButton->setObjectName(QStringLiteral("intoBatchButton"));
    wasteButton = leftoverBox->addButton(QStringLiteral("в отход"), QMessageBox::NoRole);
    wasteButton->setObjectName(QStringLiteral("wasteButton"));
    makeTouchSized(intoBatchButton);
    makeTouchSized(wasteButton);
    connect(leftoverBox, &QMessageBox::buttonClicked, this, [this](QAbstractButton *button) {
        if (leftoverQuestions.isEmpty())
            return;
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
        showNotice(QStringLiteral("Ошибка инициализации COM порта"));
        return;
    }

    portLink = std::make_unique<KVEL21Link>(&serialPort);
    // The console sets the shared port to its own 115200 bit/s and 70 ms before any device exists.
    testConsole = new kvel21testgui(portLink.get());
    QFont consoleFont = QApplication::font();
    consoleFont.setPointSize(8);
    testConsole->setFont(consoleFont);
    connect(ui->notisLabel, &QPushButton::clicked, this, &Line::ShowKvel21TestGui);
    connect(testConsole, &kvel21testgui::lineReleased, this, &Line::HideKvel21TestGui);

    InitDevices();
}

void Line::setDemoMode(bool demo)
{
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
    messageBox->setText(text);
    messageBox->exec();
}

void Line::bindController()
{
    LineController *c = lineController.get();
    c->setQuestionHook([this](LineController::Question q, const QString &text) { return askQuestion(q, text); });
    // While the doser's pages are on screen the batch stands still and the doser polls itself.
    c->setKernelHold([this] { return ui->doser_tab->isVisible(); });
    // A resting kernel holds at once, not at its next look.
    connect(ui->lineTabWidget, &QTabWidget::currentChanged, c, &LineController::wakeKernel);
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
    connect(c, &LineController::parametersWalkStarted, this, [this](const QString &doserName) {
        waitLabel->setText(QStringLiteral("опрос параметров: %1").arg(doserName));
        waitProgressBar->hide();
        waitWindow->show();
    });
    connect(c, &LineController::leftoverQuestionRaised, this, &Line::askLeftover);
    connect(c, &LineController::parametersWalkStopped, this, [this] {
        waitWindow->hide();
        waitProgressBar->show();
    });
}

bool Line::askQuestion(LineController::Question question, const QString &text)
{
    switch (question) {
    case LineController::Question::UnfinishedAtStart:
        taskQuestionBox->addButton(resumeButton, QMessageBox::YesRole);
        taskQuestionBox->addButton(newTaskButton, QMessageBox::NoRole);
        taskQuestionBox->removeButton(stopWorkButton);
        taskQuestionBox->removeButton(cancelButton);
        taskQuestionBox->removeButton(closeTaskButton);
        taskQuestionBox->setText(text);
        taskQuestionBox->exec();
        return taskQuestionBox->clickedButton() == resumeButton;
    case LineController::Question::CloseUnfinished: {
        taskQuestionBox->removeButton(resumeButton);
        taskQuestionBox->removeButton(newTaskButton);
        taskQuestionBox->addButton(closeTaskButton, QMessageBox::YesRole);
        taskQuestionBox->addButton(cancelButton, QMessageBox::NoRole);
        taskQuestionBox->setText(text);
        taskQuestionBox->exec();
        const bool close = !lineController->hasEnded() && taskQuestionBox->clickedButton() == closeTaskButton;
        if (close) {
            taskQuestionBox->removeButton(closeTaskButton);
            taskQuestionBox->removeButton(cancelButton);
        }
        return close;
    }
    case LineController::Question::StopUnfinished:
        taskQuestionBox->removeButton(resumeButton);
        taskQuestionBox->removeButton(newTaskButton);
        taskQuestionBox->addButton(stopWorkButton, QMessageBox::YesRole);
        taskQuestionBox->addButton(cancelButton, QMessageBox::NoRole);
        taskQuestionBox->setText(text);
        taskQuestionBox->exec();
        return taskQuestionBox->clickedButton() == stopWorkButton;
    }
    return false;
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
    const LeftoverQuestion &q = leftoverQuestions.first();
    intoBatchButton->setText(QStringLiteral("в партию № %1").arg(q.batchId));
    leftoverBox->setText(q.text);
    leftoverBox->show();
}

void Line::InitDevices()
{
    lineController->setUp();
    lineController->createDosers(portLink.get());
    layOutDoserFrames();
    connect(w250Settings, &W250Settings::w250ComponentChanged, lineController.get(),
            &LineController::W250ComponentChanged);
    WireDoserFields();

    if (!lineController->InitDataDb()) {
        // A file that would not open at all has no reason from SQLite: the path says where.
        const QString why = lineController->storeErrorText();
        appendMessage(QStringLiteral("Ошибка инициализации базы данных истории веса: ")
                      + lineController->store()->path() + (why.isEmpty() ? QString() : QStringLiteral(": ") + why));
        showNotice(QStringLiteral("Ошибка инициализации базы данных истории веса"));
        return;
    }
    InitPlantLink();
    InitModbusServer();
    if (!lineController->CheckUnfinishedTask()) {
        const QString path = ui->receiptButton->lastReceiptPath();
        if (!path.isEmpty())
            RecipeLoad(path, ui->receiptButton->lastReceiptName());
    }

    connect(ui->startButton, &QPushButton::clicked, this, &Line::StartButtonPressed);
    connect(ui->stopButton, &QPushButton::clicked, this, &Line::StopButtonPressed);
    lineController->startKernel();
}

void Line::ShowKvel21TestGui()
{
    // Closed but still finishing its last transaction: the port keeps the
    // console's settings until then, and those are not the ones to keep.
    if (consoleHasLine)
        return;
    consoleHasLine = true;
    lineController->StopAllDevices();
    QApplication::setOverrideCursor(QCursor(Qt::ArrowCursor));
    savedBaudRate = serialPort.baudRate();
    savedReadTimeout = serialPort.readTimeout();
    testConsole->show();
}

void Line::HideKvel21TestGui()
{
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
    logLine("\n Application is closed");
    event->accept();
}

void Line::MySleep(uint mSec, bool erg_bool)
{
    const int ms = mSec > uint(INT_MAX) ? INT_MAX : int(mSec);
    waitProcessingEvents(ms, erg_bool ? QEventLoop::ExcludeUserInputEvents : QEventLoop::AllEvents);
}

void Line::MySleep(uint mSec)
{
    MySleep(mSec, false);
}

QString Line::GetCurrentDate()
{
    return LineController::GetCurrentDate();
}

QString Line::GetCurrentTime()
{
    return LineController::GetCurrentTime();
}

void Line::StartButtonPressed()
{
    disconnect(ui->startButton, &QPushButton::clicked, this, &Line::StartButtonPressed);
    lineController->StartButtonPressed();
    connect(ui->startButton, &QPushButton::clicked, this, &Line::StartButtonPressed);
}

void Line::StopButtonPressed()
{
    disconnect(ui->stopButton, &QPushButton::clicked, this, &Line::StopButtonPressed);
    lineController->StopButtonPressed();
    connect(ui->stopButton, &QPushButton::clicked, this, &Line::StopButtonPressed);
}

void Line::EndInOrder()
{
    lineController->EndInOrder();
}
