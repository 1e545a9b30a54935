/*
 * Builds single KVEL21 packets from hand-filled fields, sends them once or cyclically over a
 * shared link, and shows the replies, a bus monitor and a few external tools. sendCommand turns
 * the fields into m_request; the link answers in requestCompleted, which fills the reply groups,
 * feeds the monitor and sets up the next cyclic send. m_open and m_settingsOpen count the requests
 * and port settings still unanswered. Hiding the console stops the cycle, and lineReleased is
 * emitted once both counts are zero. Monitor lines gather in m_monitorPending and reach the view
 * in batches through flushMonitor.
 */
#include "kvel21testgui.h"
#include "ui_kvel21testgui.h"

#include "datapaths.h"
#include "lineeditembedded.h"
#include "screenplacement.h"
#include "settingsstore.h"
#include "tracelog.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QHideEvent>
#include <QProcess>
#include <QSaveFile>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStorageInfo>
#include <QTextBlock>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// The width is the only part of the size that changes; applyExtent chooses among these three from
// the checked boxes and the monitor button.
constexpr int narrowWidth = 335;
constexpr int wideWidth = 645;
constexpr int monitorWidth = 1020;
constexpr int consoleHeight = 575;
// Lines reach the monitor's view in batches: a repaint per exchange would
// cost the GUI thread, which also drives the cyclic send, more than the
// exchange itself.
constexpr int monitorFlushMs = 100;
// Time a replaced tool gets to quit before it is killed.
constexpr int toolQuitTimeout = 3000;

// Reads a field as a hexadecimal byte: "10" gives 16, and "1ff" is cut to its low byte, 255. An
// empty field or one that is no hex number gives 0, so a packet can be built from any input.
quint8 hexByte(const QLineEdit *edit)
{
    bool ok = false;
    const uint value = edit->text().trimmed().toUInt(&ok, 16);
    return ok ? quint8(value & 0xFF) : 0;
}

// Lower case without padding, so 10 becomes "a"; hexByte reads the same text back to the same
// value.
QString hex(quint8 value)
{
    return QString::number(value, 16);
}

// data3 serves as the number of decimals as well as being part of the value: 12.5 with data3 equal
// to 2 reads "12.50".
QString fixedText(const KVEL21DataPacket &p)
{
    return QString::number(p.fixedValue(), 'f', p.data3);
}

// The typed value with that many decimals, rounded from its digits as the
// doser rounds; what is no number, or more than a mantissa holds, packs as 0.
FixedValue typedFixedValue(const QString &typed, int decimals)
{
    // The result of fromText is not needed here, as value already starts at zero with the
    // requested number of decimals.
    FixedValue value{0, decimals};
    FixedValue::fromText(typed, decimals, &value);
    return value;
}

// An integer part of x as the 32-bit word the data bytes carry; what no
// integer can hold packs as 0.
quint32 truncatedWord(double x)
{
    // The limit lies just below 2^63, about 9.22e18, because converting a double outside the range
    // of qint64 is undefined. Within it the fraction is cut and the low 32 bits are kept: -1.7
    // becomes -1 and packs as 0xFFFFFFFF, while 4294967297 packs as 1.
    if (!std::isfinite(x) || std::fabs(x) >= 9.2e18)
        return 0;
    return quint32(qint64(x));
}

// Stems of the widget names in the form; the constructor adds a group suffix to find each reply
// field. The order has to match the bytes array in showPacket, which pairs the two by position.
const char *const byteNames[9] = {"ao", "ntxt", "code", "index", "status", "data0", "data1", "data2", "data3"};
const char *const headerNames[6] = {"cs", "subLData", "ic", "sd", "lg", "wts"};
// Parallel to headerNames: entry i is the mask for the check box named by entry i there.
const quint8 headerBits[6] = {DataCS, DataSubL, DataIC, DataSD, DataLG, DataWTS};

// What is needed to start one external tool: the environment variable that overrides its command,
// the default command or null, and the UTF-8 caption used in messages.
struct ToolInfo
{
    const char *variable;
    const char *fallback;
    const char *caption;
};

// Indexed directly by the Tool value, so the rows have to stay in the order of that enumeration.
// The disk check has no fixed default because toolCommand builds its command from the data's
// device.
const ToolInfo toolInfo[] = {
    {"BATCHPANEL_TOOL_KEYBOARD", "onboard", "Экранная клавиатура"},
    {"BATCHPANEL_TOOL_TASKMGR", "gnome-system-monitor", "Диспетчер задач"},
    {"BATCHPANEL_TOOL_CALIBRATE", "xinput_calibrator", "Калибровка экрана"},
    {"BATCHPANEL_TOOL_DISKCHECK", nullptr, "Проверка диска D:"},
};

// The block device that holds the panel's data, or empty when there is none
// (a tmpfs, an overlay, a network share).
QString dataDevice()
{
    // The storage is the volume that holds the directory. A device such as "/dev/sda2" is
    // returned, while a name such as "tmpfs" fails the prefix test.
    const QStorageInfo storage(dataDirectory(QStringLiteral("miscdb")));
    const QString device = QString::fromLocal8Bit(storage.device());
    return storage.isValid() && device.startsWith(QLatin1String("/dev/")) ? device : QString();
}

QString hexBytes(const QByteArray &bytes)
{
    // Two upper-case digits per byte with blanks between: the bytes 10 and 255 read "0A FF".
    return QString::fromLatin1(bytes.toHex(' ').toUpper());
}

// Local time of day with milliseconds. A busy line gives thousands of stamps
// a second; the zone's offset is looked up once a minute, not per stamp.
QString stamp(qint64 msSinceEpoch)
{
    static qint64 offsetMs = 0;
    static qint64 offsetUntil = std::numeric_limits<qint64>::min();
    // The first call enters through the left-hand test, since every time is at or above the
    // minimum; the subtraction on the right, which would overflow then, is not evaluated. Later
    // the right-hand test renews the offset when a time lies before the cached minute, as after
    // the clock was set back.
    if (msSinceEpoch >= offsetUntil || msSinceEpoch < offsetUntil - 60000) {
        offsetMs = qint64(QDateTime::fromMSecsSinceEpoch(msSinceEpoch).offsetFromUtc()) * 1000;
        offsetUntil = msSinceEpoch + 60000;
    }
    constexpr qint64 dayMs = 86400000;
    // C++ remainders keep the sign, so a day is added and the remainder taken again. For time 0
    // and an offset of -5 hours, -18000000 becomes 68400000, which prints as 19:00:00.000.
    const qint64 ms = ((msSinceEpoch + offsetMs) % dayMs + dayMs) % dayMs;
    return QString::asprintf("%02d:%02d:%02d.%03d", int(ms / 3600000), int(ms / 60000 % 60), int(ms / 1000 % 60),
                             int(ms % 1000));
}

// Replies come hundreds of times a second and mostly repeat: an unchanged
// field is not set again.
void setField(QLineEdit *edit, const QString &text)
{
    if (edit->text() != text)
        edit->setText(text);
}

QString packetFields(const KVEL21DataPacket &p)
{
    // These values are decimal except for the status, which is padded to two hex digits: 5 reads
    // "0x05". The console's own byte fields show the same bytes in hex, so the two displays differ
    // for values above 9.
    return QStringLiteral("ао %1 фаза/ош %2 код %3 пар %4 ст 0x%5 int %6 fix %7")
        .arg(p.ao)
        .arg(p.ntxt)
        .arg(p.code)
        .arg(p.index)
        .arg(p.status, 2, 16, QLatin1Char('0'))
        .arg(p.integerValue())
        .arg(fixedText(p));
}

} // namespace

// The link is used already during construction and must not be null. The destructor does not
// delete it.
kvel21testgui::kvel21testgui(KVEL21Link *link, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint
                          | Qt::CustomizeWindowHint),
      ui(std::make_unique<Ui::kvel21testguiClass>()),
      m_link(link)
{
    ui->setupUi(this);
    setModal(true);
    setContextMenuPolicy(Qt::NoContextMenu);
    // Closing only hides the dialog, which is why the line is given back in hideEvent and not in
    // the destructor.
    setAttribute(Qt::WA_DeleteOnClose, false);
    setFixedSize(narrowWidth, consoleHeight);

    ui->comPortNameComboBox->addItem(QStringLiteral("COM port"));
    ui->comPortNameComboBox->setEnabled(false);
    // Requests are always commands.
    ui->cs->hide();
    for (QWidget *w : {ui->addresLineEdit_2, ui->addresLineEdit_3, ui->addresLineEdit_4})
        w->hide();
    ui->goodSignalLabel->hide();
    ui->badSignalLabel->hide();
    // Group 0 has the widgets ending in "_2" and group 4 those ending in "_6"; the names without a
    // suffix belong to the request. The check boxes are used as soon as they are found, so a
    // widget renamed in the form without changing the name tables would give a null pointer here.
    for (int group = 0; group < 5; ++group) {
        const QString suffix = QStringLiteral("_%1").arg(group + 2);
        ReplyGroup &g = m_groups[group];
        for (int i = 0; i < 9; ++i)
            g.bytes[i] = findChild<QLineEdit *>(QLatin1String(byteNames[i]) + suffix);
        g.integer = findChild<QLineEdit *>(QStringLiteral("uintLineEdit") + suffix);
        g.fixed = findChild<QLineEdit *>(QStringLiteral("floatLineEdit") + suffix);
        for (int i = 0; i < 6; ++i) {
            g.bits[i] = findChild<QCheckBox *>(QLatin1String(headerNames[i]) + suffix);
            g.bits[i]->hide();
        }
    }
    ui->monitorTextEdit->setMaximumBlockCount(monitorLineLimit);
    ui->monitorTextEdit->setUndoRedoEnabled(false);

    // The console's own messages and the link's share one text field, in the order they are
    // emitted.
    connect(this, &kvel21testgui::hasSysMes, ui->errorTextEdit, &QTextEdit::append);
    connect(m_link, &KVEL21Link::hasSysMes, ui->errorTextEdit, &QTextEdit::append);

    // The keyboard hands the accepted text back as an edit: the field shows it
    // before anything reads it.
    for (LineEditEmbedded *field : findChildren<LineEditEmbedded *>())
        connect(field, &QLineEdit::textEdited, field, &QLineEdit::setText);

    // Slots run in the order they were connected, so connections that read an edited field have to
    // stay below the loop above.
    connect(ui->closePushButton, &QPushButton::clicked, this, &QDialog::reject);
    connect(ui->scrKbrd, &QPushButton::clicked, this, &kvel21testgui::showScreenKbrd);
    connect(ui->taskMgr, &QPushButton::clicked, this, &kvel21testgui::showTaskMgr);
    connect(ui->screenCalibr, &QPushButton::clicked, this, &kvel21testgui::screenCalibrStart);
    connect(ui->chkdsk, &QPushButton::clicked, this, &kvel21testgui::showChkdsk);
    connect(ui->comPortRatecomboBox, &QComboBox::currentTextChanged, this, &kvel21testgui::setCOMPortRate);
    connect(ui->comPortWaitSpinBox, &QSpinBox::valueChanged, this, &kvel21testgui::setCOMPortReadTimeout);
    // The order of these two connections matters. sendCommand counts the request and notes its
    // start first; startSendCommandTimer then leaves the pace to the completion, or schedules the
    // next send itself if the answer is already in.
    connect(ui->sendCommandButton, &QPushButton::clicked, this, &kvel21testgui::sendCommand);
    connect(ui->sendCommandButton, &QPushButton::clicked, this, &kvel21testgui::startSendCommandTimer);
    connect(ui->stopPushButton, &QPushButton::clicked, this, &kvel21testgui::stopSendCommandTimer);
    connect(ui->repeatSendGroupBox, &QGroupBox::clicked, this, &kvel21testgui::stopSendCommandTimer);
    // "Стоп" disabled while "Циклически" was off would stay disabled when it is
    // turned on (the group box never re-enables what was disabled by hand).
    connect(ui->repeatSendGroupBox, &QGroupBox::toggled, this, [this](bool on) {
        if (ui->repeatSendGroupBox->isEnabled())
            ui->stopPushButton->setEnabled(on);
    });
    // One shot per request: its completion sets up the next.
    m_repeatTimer.setSingleShot(true);
    connect(&m_repeatTimer, &QTimer::timeout, this, &kvel21testgui::sendTimerCommand);
    connect(ui->subLAddress, &QCheckBox::stateChanged, this, &kvel21testgui::showHideAddresses);
    connect(ui->md, &QCheckBox::stateChanged, this, &kvel21testgui::showHideExpandMdMode);
    connect(ui->expandCheckBox, &QCheckBox::stateChanged, this, &kvel21testgui::showHideExpandMode);
    connect(ui->dataSum, &QLineEdit::textEdited, this, &kvel21testgui::convertData);
    connect(ui->floatDigitsSpinBox, &QSpinBox::valueChanged, this, &kvel21testgui::setFloatDigits);
    connect(ui->floatDigitsEnable, &QCheckBox::toggled, ui->floatDigitsSpinBox, &QWidget::setEnabled);
    for (QLineEdit *data : {ui->data0, ui->data1, ui->data2, ui->data3}) {
        // textChanged covers typing too: textEdited as well would convert twice per key.
        connect(data, &QLineEdit::textChanged, this, &kvel21testgui::convertDataOnFly);
    }

    // Started by the first waiting line, the timer covers whatever else arrives within the
    // interval, and it rests while the bus is quiet.
    m_monitorFlush.setSingleShot(true);
    m_monitorFlush.setInterval(monitorFlushMs);
    connect(&m_monitorFlush, &QTimer::timeout, this, &kvel21testgui::flushMonitor);
    connect(ui->monitorPauseButton, &QPushButton::toggled, this, &kvel21testgui::pauseMonitor);
    connect(ui->monitorClearButton, &QPushButton::clicked, this, &kvel21testgui::clearMonitor);
    connect(ui->monitorSaveButton, &QPushButton::clicked, this, &kvel21testgui::saveMonitorClicked);
    connect(ui->monitorButton, &QPushButton::toggled, this, &kvel21testgui::showMonitor);
    // Only the operator's own scrolling says whether he reads back: the bar's
    // range keeps growing after an append as the wrapped lines are laid out.
    QScrollBar *monitorBar = ui->monitorTextEdit->verticalScrollBar();
    connect(monitorBar, &QAbstractSlider::actionTriggered, this, [this, monitorBar] {
        // At this signal the bar has moved its sliderPosition but not yet its value, so value()
        // would still tell where the operator was before.
        m_monitorFollows = monitorBar->sliderPosition() >= monitorBar->maximum();
    });
    pauseMonitor(false);

    // Fills the integer and fixed-point readings once from the form's initial bytes, as no
    // textChanged has arrived for them yet.
    convertDataOnFly();
    // The name only has to be non-empty: openCOMPort tests it for that and otherwise goes by the
    // link's state.
    openCOMPort(QStringLiteral("COM1"));

    // The rate and time-out as the operator last left them, kept across a
    // restart. Not set here: the line starts at the console's own values
    // above; the console puts its boxes in force each time it is shown.
    if (SettingsStore *settings = SettingsStore::panel()) {
        const QString rateName = QStringLiteral("BATCHPANEL_CONSOLE_RATE");
        const QString waitName = QStringLiteral("BATCHPANEL_CONSOLE_TIMEOUT_MS");
        {
            // The port slots are already connected to these boxes. The blockers keep the restored
            // values from being sent to the link, and they end with this scope, before the
            // connections that save changes.
            const QSignalBlocker rateQuiet(ui->comPortRatecomboBox);
            const QSignalBlocker waitQuiet(ui->comPortWaitSpinBox);
            const int rate = ui->comPortRatecomboBox->findText(
                settings->value(rateName, ui->comPortRatecomboBox->currentText()));
            // A stored rate that the box does not offer gives -1 and is ignored, leaving the
            // form's own choice.
            if (rate >= 0)
                ui->comPortRatecomboBox->setCurrentIndex(rate);
            bool isNumber = false;
            const int ms = settings->value(waitName, QString::number(ui->comPortWaitSpinBox->value())).toInt(&isNumber);
            // A stored time-out outside the box's limits is dropped; setValue alone would clamp it
            // and show a number nobody chose.
            if (isNumber && ms >= ui->comPortWaitSpinBox->minimum() && ms <= ui->comPortWaitSpinBox->maximum())
                ui->comPortWaitSpinBox->setValue(ms);
        }
        // With settings as the context object, the connection ends when either the box or the
        // settings store is destroyed.
        connect(ui->comPortRatecomboBox, &QComboBox::currentTextChanged, settings,
                [settings, rateName](const QString &rate) { settings->setValue(rateName, rate); });
        connect(ui->comPortWaitSpinBox, &QSpinBox::valueChanged, settings,
                [settings, waitName](int ms) { settings->setValue(waitName, QString::number(ms)); });
    }
}

kvel21testgui::~kvel21testgui()
{
    logLine("\n ~kvel21testgui begin");
    m_repeatTimer.stop();
    logLine("\n ~kvel21testgui end");
}

void kvel21testgui::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // Shown again before the last close released the line: it is held again.
    m_releasing = false;
    placeAboveScreenCentre(this);
    // What the boxes show is what the console works with.
    if (!event->spontaneous() && m_link->isPortOpen()) {
        setCOMPortRate(ui->comPortRatecomboBox->currentText());
        setCOMPortReadTimeout(ui->comPortWaitSpinBox->value());
    }
}

void kvel21testgui::hideEvent(QHideEvent *event)
{
    QDialog::hideEvent(event);
    // Minimising is such a spontaneous hide: the cycle goes on and the line stays held.
    if (event->spontaneous())
        return;
    // Every way of closing ends here: the button, Escape, the window's close.
    // A request may still need the reply window; the line is released once
    // it has completed, and the GUI does not wait.
    m_repeatTimer.stop();
    // Stopping the timer is not enough, because the completion of an open request would start it
    // again while m_cyclic is set.
    m_cyclic = false;
    m_releasing = true;
    releaseLineWhenIdle();
}

void kvel21testgui::releaseLineWhenIdle()
{
    // Called on hiding and after every completion, so the last one outstanding triggers the
    // release. With one request and one setting open at closing, the first answer returns here and
    // the second emits the signal.
    if (!m_releasing || m_open > 0 || m_settingsOpen > 0)
        return;
    // Cleared before the emit, so one hiding gives one signal even if a receiver causes another
    // call to this method.
    m_releasing = false;
    emit lineReleased();
}

void kvel21testgui::consoleMessage(const QString &text)
{
    emit hasSysMes(KVEL21Link::stamped(text));
}

// --- the port's settings ----------------------------------------------------

void kvel21testgui::openCOMPort(QString name)
{
    if (name.isEmpty()) {
        consoleMessage(QStringLiteral("Предупреждение: COM порты в системе отсутствуют либо заняты другими приложениями. "
                                      "Закройте все приложения которые могут использовать COM порты (либо перезагрузите "
                                      "компьютер) и перезапустите данную программу"));
        disableControls();
        return;
    }
    // The port is the main window's: the console never opens one itself.
    if (m_link->isPortOpen()) {
        enableControls();
        setCOMPortRate(ui->comPortRatecomboBox->currentText());
        setCOMPortReadTimeout(ui->comPortWaitSpinBox->value());
    } else {
        disableControls();
    }
}

// The worker makes a setting once the exchange on the wire is over; the
// controls follow its outcome when that comes.
void kvel21testgui::setCOMPortRate(QString rate)
{
    // Counted before the call, so the count is right whenever the completion arrives.
    // settingCompleted takes it back exactly once per setting; a missed completion would keep the
    // line from being released.
    ++m_settingsOpen;
    m_link->setBaudRate(rate.toInt(), this, [this](int status) { settingCompleted(status); });
}

void kvel21testgui::setCOMPortReadTimeout(int ms)
{
    ++m_settingsOpen;
    m_link->setReadTimeout(ms, this, [this](int status) { settingCompleted(status); });
}

void kvel21testgui::settingCompleted(int status)
{
    --m_settingsOpen;
    // Only status 1 counts as success. Any other value locks the controls until a later setting
    // succeeds or openCOMPort finds the port open.
    if (status == 1)
        enableControls();
    else
        disableControls();
    releaseLineWhenIdle();
}

void kvel21testgui::enableControls()
{
    ui->addressGroupBox->setEnabled(true);
    ui->dataGroupBox->setEnabled(true);
    ui->repeatSendGroupBox->setEnabled(true);
    // The two buttons are worked out from the boxes instead of simply being enabled: sending is
    // off while cs is checked, and stopping needs the cyclic group to be on.
    ui->sendCommandButton->setEnabled(!ui->cs->isChecked());
    ui->stopPushButton->setEnabled(ui->repeatSendGroupBox->isChecked());
}

void kvel21testgui::disableControls()
{
    ui->sendCommandButton->setEnabled(false);
    ui->stopPushButton->setEnabled(false);
    ui->repeatSendGroupBox->setEnabled(false);
    ui->addressGroupBox->setEnabled(false);
    ui->dataGroupBox->setEnabled(false);
}

// --- sending ----------------------------------------------------------------

void kvel21testgui::sendCommand()
{
    // The address part survives the reset, so header bits without a check box here keep their
    // values. Everything else starts from a default packet and is filled from the fields.
    KVEL21DestAddressPacket address = m_request.address;
    m_request = KVEL21DataPacket();
    m_request.address = address;

    quint8 &header = m_request.address.zerobyte;
    // Each line sets or clears one bit and leaves the others alone, as the header is carried over
    // from the previous request.
    header = ui->md->isChecked() ? header | AddressMD : header & ~AddressMD;
    header = ui->subLAddress->isChecked() ? header | AddressSubL : header & ~AddressSubL;
    header = ui->time->isChecked() ? header | AddressTime : header & ~AddressTime;

    const QLineEdit *routes[] = {ui->addresLineEdit_1, ui->addresLineEdit_2, ui->addresLineEdit_3,
                                 ui->addresLineEdit_4};
    // A hidden route counts as 0 whatever text it still holds. isHidden tells whether the field
    // itself was hidden; isVisible would also be false whenever the dialog is off screen, and
    // would drop the routes then.
    for (int i = 0; i < 4; ++i)
        m_request.address.addr[i] = (i == 0 || !routes[i]->isHidden()) ? hexByte(routes[i]) : 0;

    quint8 data = 0;
    if (ui->subLData->isChecked())
        data |= DataSubL;
    if (ui->sd->isChecked())
        data |= DataSD;
    if (ui->lg->isChecked())
        data |= DataLG;
    if (ui->cs->isChecked())
        data |= DataCS;
    if (ui->ic->isChecked())
        data |= DataIC;
    if (ui->wts->isChecked())
        data |= DataWTS;
    m_request.zerobyte = data;

    // The packet is built from the byte fields, not from dataSum: a number typed there takes
    // effect because convertData has already written it into data0 to data3.
    m_request.ao = hexByte(ui->ao);
    m_request.ntxt = hexByte(ui->ntxt);
    m_request.code = hexByte(ui->code);
    m_request.index = hexByte(ui->index);
    m_request.status = hexByte(ui->status);
    m_request.data0 = hexByte(ui->data0);
    m_request.data1 = hexByte(ui->data1);
    m_request.data2 = hexByte(ui->data2);
    m_request.data3 = hexByte(ui->data3);

    // Failures come back as the link's own messages, with the answer.
    ++m_open;
    // The cyclic interval is measured from this moment, not from the reply.
    m_lastSend.start();
    // The link is asked to record the exchange only while the monitor runs; requestCompleted
    // passes on only answers marked as monitored.
    m_link->request(m_request, this, [this](const KVEL21Answer &answer) { requestCompleted(answer); },
                    m_monitorOn ? KVEL21Link::Monitored : KVEL21Link::Plain);
}

void kvel21testgui::sendTimerCommand()
{
    // A request sent by hand may still be open when the timer fires. This turn is then skipped
    // with a message, and the cycle does not end: the open request's completion finds the timer
    // idle and schedules the next send.
    if (m_open == 0)
        sendCommand();
    else
        consoleMessage(QStringLiteral("Предупреждение: невозможно отослать команду, ресурс занят."));
}

void kvel21testgui::startSendCommandTimer()
{
    m_cyclic = ui->repeatSendGroupBox->isChecked();
    // With a request under way its completion sets the pace.
    if (m_cyclic && m_open == 0)
        scheduleNextSend();
}

void kvel21testgui::stopSendCommandTimer()
{
    // A request already on its way is still answered and shown; with the flag cleared, its
    // completion schedules nothing more.
    m_cyclic = false;
    m_repeatTimer.stop();
}

void kvel21testgui::scheduleNextSend()
{
    // Keeps the interval from send to send. With 200 ms set and a reply after 50 ms, 150 ms
    // remain. A reply after 260 ms gives -60, which is raised to 0, so the next send follows from
    // the event loop at once. If nothing was sent yet, the full interval applies.
    const qint64 left = ui->intervalSpinBox->value() - (m_lastSend.isValid() ? m_lastSend.elapsed() : 0);
    m_repeatTimer.start(int(std::max<qint64>(left, 0)));
}

void kvel21testgui::requestCompleted(const KVEL21Answer &answer)
{
    // Taken back before anything else, so the checks at the end of this method see the true number
    // of open requests.
    --m_open;
    for (const QString &text : answer.messages)
        ui->errorTextEdit->append(text);
    // Each position holds either an error text or a usable packet; a packet with an error never
    // reaches the reply groups.
    for (int i = 0; i < answer.count; ++i) {
        if (!answer.errors[i].isEmpty())
            ui->errorTextEdit->append(answer.errors[i]);
        else
            replyPacketReceived(answer.packets[i], answer.positions[i], answer.expected);
    }
    // The monitor may have been paused since the request was sent, so its state is tested again.
    // Refused requests are left out of the monitor.
    if (answer.monitored && m_monitorOn && answer.outcome != KVEL21Answer::Refused)
        exchangeMonitored(answer.exchange);
    // A running timer is left alone, so the answer to an extra request sent by hand does not shift
    // the planned turn.
    if (m_cyclic && !m_repeatTimer.isActive())
        scheduleNextSend();
    releaseLineWhenIdle();
}

// --- value conversion -------------------------------------------------------

void kvel21testgui::convertData(QString text)
{
    // Either decimal sign is accepted. "12,5" with two decimals chosen packs as a fixed-point
    // value; with decimals switched off it is cut to the integer 12. Text that is no number gives
    // 0.
    const QString typed = text.trimmed().replace(QLatin1Char(','), QLatin1Char('.'));
    if (ui->floatDigitsEnable->isChecked())
        m_request.setFixedValue(typedFixedValue(typed, ui->floatDigitsSpinBox->value()));
    else
        m_request.setIntegerValue(truncatedWord(typed.toDouble()));
    // m_request only serves as a converter here, the fields are what counts when sending. Each
    // setText that changes a field also runs convertDataOnFly, which refreshes the two readings.
    ui->data0->setText(hex(m_request.data0));
    ui->data1->setText(hex(m_request.data1));
    ui->data2->setText(hex(m_request.data2));
    ui->data3->setText(hex(m_request.data3));
}

// Rewrites the typed number with the new count of decimals. Digits dropped by a lower count do not
// return when it is raised, since the text itself is replaced. setText emits no textEdited, so
// convertData has to be called explicitly.
void kvel21testgui::setFloatDigits(int digits)
{
    const QString typed = ui->dataSum->text().trimmed().replace(QLatin1Char(','), QLatin1Char('.'));
    const QString text = typedFixedValue(typed, digits).toText();
    ui->dataSum->setText(text);
    convertData(text);
}

void kvel21testgui::convertDataOnFly()
{
    // Shows the same four bytes in both readings, using a scratch packet so that m_request stays
    // untouched.
    KVEL21DataPacket scratch;
    scratch.data0 = hexByte(ui->data0);
    scratch.data1 = hexByte(ui->data1);
    scratch.data2 = hexByte(ui->data2);
    scratch.data3 = hexByte(ui->data3);
    ui->uintLineEdit->setText(QString::number(scratch.integerValue()));
    ui->floatLineEdit->setText(fixedText(scratch));
}

// --- replies ----------------------------------------------------------------

void kvel21testgui::replyPacketReceived(KVEL21DataPacket packet, quint32 number, quint32 expected)
{
    // Groups beyond the expected count would still show an earlier request's replies. With
    // expected equal to 2, groups 3 to 5 are cleared; with 0, no group is touched.
    for (quint32 group = expected + 1; expected >= 1 && group <= 5; ++group)
        clearGroup(int(group));

    if (number == 1) {
        showPacket(1, packet);
        // The first packet alone decides which of the two signal labels is shown; later packets
        // only fill their groups.
        ui->goodSignalLabel->setVisible(packet.replyKind == 0);
        ui->badSignalLabel->setVisible(packet.replyKind != 0);
    } else if (number >= 2 && number <= 5) {
        showPacket(int(number), packet);
    } else if (number == 0 && expected >= 1 && expected <= 5) {
        // Position 0 stands for all the expected packets at once, so its content fills every
        // expected group and the bad signal is shown. Positions above 5 have no group and are
        // ignored.
        for (quint32 group = 1; group <= expected; ++group)
            showPacket(int(group), packet);
        ui->goodSignalLabel->hide();
        ui->badSignalLabel->show();
    }
}

void kvel21testgui::clearGroup(int group)
{
    // Cleared fields show the values of a default packet and not blanks.
    showPacket(group, KVEL21DataPacket());
}

void kvel21testgui::showPacket(int group, const KVEL21DataPacket &packet)
{
    // Groups count from 1 to 5 while the array starts at 0; callers have to keep to that range.
    const ReplyGroup &g = m_groups[group - 1];
    const quint8 bytes[9] = {packet.ao, packet.ntxt, packet.code, packet.index, packet.status,
                             packet.data0, packet.data1, packet.data2, packet.data3};
    for (int i = 0; i < 9; ++i)
        setField(g.bytes[i], hex(bytes[i]));
    setField(g.integer, QString::number(packet.integerValue()));
    setField(g.fixed, fixedText(packet));
    for (int i = 0; i < 6; ++i) {
        const bool set = packet.zerobyte & headerBits[i];
        g.bits[i]->setChecked(set);
        // A check box appears only while its bit is set, so an ordinary reply shows no header
        // boxes.
        g.bits[i]->setVisible(set);
    }
}

// --- the window's extent ----------------------------------------------------

void kvel21testgui::showHideAddresses(int state)
{
    // The expanded view shows the extra routes even without the sublevel address. Their visibility
    // also decides what is sent: sendCommand packs 0 for hidden routes.
    const bool shown = state == Qt::Checked || ui->expandCheckBox->isChecked();
    for (QWidget *w : {ui->addresLineEdit_2, ui->addresLineEdit_3, ui->addresLineEdit_4})
        w->setVisible(shown);
}

void kvel21testgui::showHideExpandMdMode(int)
{
    applyExtent();
}

void kvel21testgui::showHideExpandMode(int state)
{
    Q_UNUSED(state)
    showHideAddresses(ui->subLAddress->checkState());
    applyExtent();
}

void kvel21testgui::showMonitor(bool)
{
    applyExtent();
}

void kvel21testgui::applyExtent()
{
    int width = narrowWidth;
    if (ui->md->isChecked() || ui->expandCheckBox->isChecked())
        width = wideWidth;
    // The monitor's button sits in the wide part, so it is only ever pressed there.
    if (ui->monitorButton->isChecked())
        width = monitorWidth;
    // Without a change of width the window is left where it is; after a change it is placed anew,
    // since its centre has moved.
    if (width == this->width())
        return;
    setFixedSize(width, consoleHeight);
    if (isVisible())
        placeAboveScreenCentre(this);
}

// --- tools ------------------------------------------------------------------

QString kvel21testgui::toolCommand(Tool tool)
{
    // The environment comes first, then the built-in default, and last the command built for the
    // disk check. A variable holding only blanks counts as unset.
    const ToolInfo &info = toolInfo[tool];
    const QString configured = qEnvironmentVariable(info.variable).trimmed();
    if (!configured.isEmpty())
        return configured;
    if (info.fallback)
        return QString::fromLatin1(info.fallback);
    // The disk check only reads (fsck -n): the data's file system is mounted
    // and in use while the panel runs. The terminal stays open for reading.
    const QString device = dataDevice();
    if (device.isEmpty())
        return QString();
    // The quotes keep the whole script as one argument for sh -c when startTool splits the
    // command.
    return QStringLiteral("x-terminal-emulator -e sh -c \"fsck -n %1; echo; read -r answer\"").arg(device);
}

void kvel21testgui::showScreenKbrd()
{
    startTool(ScreenKeyboardTool);
}

void kvel21testgui::showTaskMgr()
{
    startTool(TaskManagerTool);
}

void kvel21testgui::screenCalibrStart()
{
    startTool(CalibrationTool);
}

void kvel21testgui::showChkdsk()
{
    // Tested here to give the actual reason; startTool would only report that no program is set.
    if (toolCommand(DiskCheckTool).isEmpty()) {
        consoleMessage(QStringLiteral("Ошибка: каталог данных %1 не лежит на блочном устройстве, проверять нечего "
                                      "(другая проверка задаётся в %2)")
                           .arg(dataDirectory(QStringLiteral("miscdb")), QLatin1String(toolInfo[DiskCheckTool].variable)));
        return;
    }
    startTool(DiskCheckTool);
}

void kvel21testgui::startTool(Tool tool)
{
    const ToolInfo &info = toolInfo[tool];
    QStringList args = QProcess::splitCommand(toolCommand(tool));
    if (args.isEmpty()) {
        consoleMessage(QStringLiteral("Ошибка: программа \"%1\" не задана (%2)")
                           .arg(QString::fromUtf8(info.caption), QLatin1String(info.variable)));
        return;
    }
    const QString program = args.takeFirst();

    // A second touch replaces the running instance; the old one is let go
    // without waiting, so the console never stalls on it.
    if (QProcess *old = m_tools[tool].data()) {
        m_tools[tool] = nullptr;
        if (old->state() == QProcess::NotRunning) {
            old->deleteLater();
        } else {
            // The old process deletes itself when it ends, as nothing else refers to it once its
            // slot was cleared.
            connect(old, &QProcess::finished, old, &QObject::deleteLater);
            old->terminate();
            // With the process as context, the timer is dropped if the tool has quit and been
            // deleted in time; only one still running after the limit is killed.
            QTimer::singleShot(toolQuitTimeout, old, [old] {
                if (old->state() != QProcess::NotRunning)
                    old->kill();
            });
        }
    }

    // Tools outlive the console's showing; the application ends them at exit.
    auto *process = new QProcess(QCoreApplication::instance());
    m_tools[tool] = process;
    connect(process, &QProcess::started, this, [this, program] {
        consoleMessage(QStringLiteral("Запущена программа %1").arg(program));
    });
    // The two message connections use the console as context and end with it. The clean-up below
    // uses the process itself, so it works even after the console is gone.
    connect(process, &QProcess::errorOccurred, this, [this, program, process](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            consoleMessage(QStringLiteral("Ошибка: невозможно запустить программу %1 (%2)")
                               .arg(program, process->errorString()));
    });
    // A program that fails to start never emits finished, so this case needs its own deletion.
    connect(process, &QProcess::errorOccurred, process, [process](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            process->deleteLater();
    });
    connect(process, &QProcess::finished, process, &QObject::deleteLater);
    // Nobody reads the tool's output; a full pipe must not stall it.
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    // Started last, so no signal can come before its connection exists.
    process->start(program, args);
}

// --- the bus monitor --------------------------------------------------------

void kvel21testgui::pauseMonitor(bool paused)
{
    // A paused monitor asks for no exchanges, so its link copies nothing.
    m_monitorOn = !paused;
}

void kvel21testgui::exchangeMonitored(const KVEL21Exchange &exchange)
{
    // An exchange without a send time takes its finishing time instead, which makes the duration
    // below 0.
    const qint64 sentAt = exchange.sentAt ? exchange.sentAt : exchange.finishedAt;
    KVEL21DataPacket request;
    // Decoded from the recorded bytes and not taken from m_request, which may already hold a newer
    // request.
    request.decodeFrame(reinterpret_cast<const quint8 *>(exchange.request.constData()), int(exchange.request.size()));
    m_monitorPending.append(QStringLiteral("%1 > %2  адр %3.%4.%5.%6 %7")
                                .arg(stamp(sentAt), hexBytes(exchange.request))
                                .arg(request.address.addr[0])
                                .arg(request.address.addr[1])
                                .arg(request.address.addr[2])
                                .arg(request.address.addr[3])
                                .arg(packetFields(request)));

    const QString at = QStringLiteral("%1 <").arg(stamp(exchange.finishedAt));
    const qint64 took = exchange.finishedAt - sentAt;
    const quint32 count = quint32(exchange.results.size());
    // A negative link status means the frame did not go out, so this one line replaces the reply
    // lines.
    if (exchange.linkStatus < 0) {
        m_monitorPending.append(QStringLiteral("%1  кадр не отправлен (%2)").arg(at).arg(exchange.linkStatus));
    } else {
        for (quint32 i = 0; i < count; ++i) {
            // The replies lie end to end in one array, so packet i starts at i times the reply
            // size. mid returns fewer bytes if the last packet was cut short.
            const QByteArray bytes = exchange.replies.mid(qsizetype(i) * KVEL21ReplySize, KVEL21ReplySize);
            const int result = exchange.results.at(qsizetype(i));
            // Negative results are decoding errors: the raw bytes are still shown, with the error
            // text in place of the decoded fields.
            if (result < 0) {
                m_monitorPending.append(QStringLiteral("%1 %2  %3, пакет %4/%5")
                                            .arg(at, hexBytes(bytes), KVEL21Link::decodeErrorText(result))
                                            .arg(i + 1)
                                            .arg(exchange.expected));
                continue;
            }
            const KVEL21DataPacket reply(reinterpret_cast<const quint8 *>(bytes.constData()), int(bytes.size()));
            m_monitorPending.append(QStringLiteral("%1 %2  %3  ответ %4/%5, %6 мс")
                                        .arg(at, hexBytes(bytes), packetFields(reply))
                                        .arg(i + 1)
                                        .arg(exchange.expected)
                                        .arg(took));
        }
        // Adds one closing line for the packets that did not come. With 3 expected and 1 received
        // it reports 1 of 3, after the line for the packet that arrived.
        if (count < exchange.expected)
            m_monitorPending.append(QStringLiteral("%1  нет ответа: пакетов %2 из %3, %4 мс")
                                        .arg(at)
                                        .arg(count)
                                        .arg(exchange.expected)
                                        .arg(took));
    }
    // The view keeps no more than this many lines, so older waiting ones would vanish on arrival.
    // Only the newest are kept.
    if (m_monitorPending.size() > monitorLineLimit)
        m_monitorPending.erase(m_monitorPending.begin(), m_monitorPending.end() - monitorLineLimit);
    // A running timer is not restarted, as steady traffic would otherwise put off the flush for
    // ever.
    if (!m_monitorFlush.isActive())
        m_monitorFlush.start();
}

void kvel21testgui::flushMonitor()
{
    // monitorLines also calls this method directly, and the timer would then fire with nothing
    // left to show.
    m_monitorFlush.stop();
    if (m_monitorPending.isEmpty())
        return;
    // One append for the whole batch; the line feeds still make every entry a block of its own,
    // which monitorLines and the line limit rely on.
    ui->monitorTextEdit->appendPlainText(m_monitorPending.join(QLatin1Char('\n')));
    m_monitorPending.clear();
    // While paused, or while the operator reads further up, new lines are added without moving the
    // view.
    if (!m_monitorFollows || ui->monitorPauseButton->isChecked())
        return;
    // The end in view now, and where a hidden monitor opens when shown.
    ui->monitorTextEdit->moveCursor(QTextCursor::End);
    ui->monitorTextEdit->ensureCursorVisible();
}

QStringList kvel21testgui::monitorLines()
{
    // Lines still waiting for the timer belong to the result, so they go into the view first.
    flushMonitor();
    QStringList lines;
    const QTextDocument *document = ui->monitorTextEdit->document();
    lines.reserve(document->blockCount());
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next())
        lines.append(block.text());
    // An empty document still has one empty block, which would otherwise count as a line.
    if (lines.size() == 1 && lines.first().isEmpty())
        lines.clear();
    return lines;
}

void kvel21testgui::clearMonitor()
{
    // The waiting lines are dropped too, or the next flush would bring old traffic back into the
    // cleared view.
    m_monitorPending.clear();
    m_monitorFlush.stop();
    ui->monitorTextEdit->clear();
    m_monitorFollows = true;
}

// Returns the path of the written file, or an empty string on failure; both outcomes are also
// reported as messages. The milliseconds in the name keep quick successive saves apart.
QString kvel21testgui::saveMonitor()
{
    const QString path = dataDirectory(QStringLiteral("monitor"))
                         + QDateTime::currentDateTime().toString(QStringLiteral("'monitor_'yyyy-MM-dd_hh-mm-ss-zzz'.txt'"));
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        const QStringList lines = monitorLines();
        for (const QString &line : lines) {
            file.write(line.toUtf8());
            file.write("\n");
        }
        // QSaveFile writes to a temporary file and renames it in commit. A write error makes
        // commit fail, so the results of the single writes need no check and no half-written file
        // appears under the final name.
        if (file.commit()) {
            consoleMessage(QStringLiteral("Монитор шины сохранён в файл %1").arg(path));
            return path;
        }
    }
    consoleMessage(QStringLiteral("Ошибка: невозможно сохранить монитор шины в файл %1").arg(path));
    return QString();
}

void kvel21testgui::saveMonitorClicked()
{
    saveMonitor();
}
