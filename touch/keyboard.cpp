/*
 * Runs an on-screen keyboard, full-size or numeric, as a dialog that can be reused for many
 * entries. edit() takes a target and the old text and returns at once; keys then change the editor
 * line, and accept() hands the text to the target and emits it as a signal. m_mode holds language,
 * Shift, Caps and Alt as bits, and applyMode() carries it to the keys and latches. Labels come
 * from strings cut into blocks, one per key, so the keys must exist, in string order, before
 * assignKeys() runs.
 */
#include "keyboard.h"

#include "embeddededitinterface.h"
#include "keyboardbutton.h"
#include "screenplacement.h"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QPushButton>
#include <QTextBrowser>

namespace {

// Keys sit on a grid of 13-pixel units.
constexpr int Unit = 13;

// One definition block per key: modes EN..EN_ALT, three unused, LC..LC_ALT.
constexpr int BlockLength = 13;

// Each key repeats its character in both language halves, because the keyboard starts in LC mode
// and hides the language key here. The eleven blocks follow the order of the addKeyRow calls: 3 +
// 3 + 3 + 1 + 1.
const char *const NumericKeys =
    "77777   7777788888   8888899999   99999"
    "44444   4444455555   5555566666   66666"
    "11111   1111122222   2222233333   33333"
    "00000   00000"
    ".....   .....";

// Wide enough for a finger; the description box of the numeric keyboard and the help dialog share it.
const char *const TouchScrollBarStyle =
    "QScrollBar:vertical { border: 1px solid grey; width: 40px; margin: 41px 0 41px 0px; } "
    "QScrollBar::handle:vertical { background: none; min-height: 40px; } "
    "QScrollBar::add-line:vertical { border: none; background: grey; height: 40px; "
    "subcontrol-position: bottom; subcontrol-origin: margin; } "
    "QScrollBar::sub-line:vertical { border: none; background: grey; height: 40px; "
    "subcontrol-position: top; subcontrol-origin: margin; }"
    "QScrollBar::up-arrow:vertical, QScrollBar::down-arrow:vertical { border: 2px solid #198C19; "
    "width: 5px; height: 5px; background: white; } "
    "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: white; }";

// Keys drawn with a small gap and clear feedback: a finger hides the key it
// presses, so the pressed and latched states must show around it.
const char *const KeyStyle =
    "QPushButton { border: 1px solid #8a8a8a; border-radius: 5px; margin: 1px; color: black; "
    "background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #ffffff, stop:1 #e2e2e2); } "
    "QPushButton:pressed { background: #b9cfe8; } "
    "QPushButton:checked { background: #2f6fc4; border-color: #1d4f94; color: white; } "
    "QLineEdit { border: 1px solid #8a8a8a; border-radius: 5px; margin: 1px; padding: 0 6px; }";

// Backspace and the cursor keys act as the finger lands and repeat while it
// stays. The pause before repeating is long enough that an ordinary tap, even
// a slow gloved one, never takes a second character; the pace after it is slow
// enough to lift the finger at the character meant.
constexpr int EditingKeyRepeatDelay = 500;    // ms
constexpr int EditingKeyRepeatInterval = 150; // ms

// Qt repeats pressed as well as released while the key is held, so a slot tied to pressed runs
// once at the touch and again at each repeat.
void makeRepeating(QPushButton *b)
{
    b->setAutoRepeat(true);
    b->setAutoRepeatDelay(EditingKeyRepeatDelay);
    b->setAutoRepeatInterval(EditingKeyRepeatInterval);
}

// Takes inclusive corners, hence the + 1: 0 to 51 is 52 pixels, four grid units, and the next
// widget starts at 52.
void place(QWidget *w, int x1, int y1, int x2, int y2)
{
    w->setGeometry(x1, y1, x2 - x1 + 1, y2 - y1 + 1);
}

} // namespace

QString Keyboard::touchScrollBarStyleSheet()
{
    return QString::fromLatin1(TouchScrollBarStyle);
}

Keyboard *Keyboard::createKeyboard(Type type, QWidget *parent)
{
    return new Keyboard(type, parent);
}

// A type other than full-size becomes numeric. The special keys are created first, then placed for
// the type, then styled; the fixed size is measured last because it depends on which widgets are
// hidden.
Keyboard::Keyboard(Type type, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint
                          | Qt::CustomizeWindowHint),
      m_type(type == FullsizeKeyboard ? FullsizeKeyboard : NumericKeyboard)
{
    QFont keyFont = QApplication::font();
    keyFont.setPointSize(16);
    setFont(keyFont);
    hide();
    setModal(true);
    setContextMenuPolicy(Qt::NoContextMenu);
    setAttribute(Qt::WA_DeleteOnClose, false);
    setWindowTitle(QStringLiteral(" "));
    setWindowIcon(QIcon(QStringLiteral(":/misc/notis.png")));

    m_enter = makeButton(QStringLiteral("enterButton"), QString());
    m_enter->setIcon(QIcon(QStringLiteral(":/misc/enter_button.png")));
    m_enter->setIconSize(QSize(48, 48));
    // Accept only when the finger is lifted on the key: sliding off cancels,
    // since accepting may send a value to a device.
    connect(m_enter, &QPushButton::clicked, this, &Keyboard::accept);

    m_escape = makeButton(QStringLiteral("escapeButton"), QStringLiteral("Esc"));
    connect(m_escape, &QPushButton::released, this, &Keyboard::reject);

    m_backspace = makeButton(QStringLiteral("backspaceButton"), QStringLiteral("<-"));
    makeRepeating(m_backspace);
    connect(m_backspace, &QPushButton::pressed, this, &Keyboard::backspacePressed);

    m_shift = makeButton(QStringLiteral("shiftButton"), QStringLiteral("Shift"));
    m_shift->setCheckable(true);
    connect(m_shift, &QPushButton::released, this, &Keyboard::shiftReleased);

    m_alt = makeButton(QStringLiteral("altButton"), QStringLiteral("Alt"));
    m_alt->setCheckable(true);
    connect(m_alt, &QPushButton::released, this, &Keyboard::altReleased);

    m_caps = makeButton(QStringLiteral("capsButton"), QStringLiteral("Caps"));
    m_caps->setCheckable(true);
    connect(m_caps, &QPushButton::released, this, &Keyboard::capsReleased);

    m_language = makeButton(QStringLiteral("languageButton"), QString());
    connect(m_language, &QPushButton::released, this, &Keyboard::languageReleased);

    m_left = makeButton(QStringLiteral("leftButton"), QString());
    m_left->setIcon(QIcon(QStringLiteral(":/arrows/white_left.png")));
    m_left->setIconSize(QSize(32, 32));
    makeRepeating(m_left);
    connect(m_left, &QPushButton::pressed, this, &Keyboard::leftListButtonPressed);

    m_right = makeButton(QStringLiteral("rightButton"), QString());
    m_right->setIcon(QIcon(QStringLiteral(":/arrows/white_right.png")));
    m_right->setIconSize(QSize(32, 32));
    makeRepeating(m_right);
    connect(m_right, &QPushButton::pressed, this, &Keyboard::rightListButtonPressed);

    m_editor = new QLineEdit(this);
    m_editor->setObjectName(QStringLiteral("editor"));
    m_editor->setFocusPolicy(Qt::StrongFocus);
    m_editor->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    m_description = new QTextBrowser(this);
    m_description->setObjectName(QStringLiteral("descriptionBox"));
    m_description->setFocusPolicy(Qt::NoFocus);
    m_description->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_description->setStyleSheet(touchScrollBarStyleSheet());

    m_space = new KeyboardButton(this, this);
    m_space->setObjectName(QStringLiteral("spaceButton"));
    // The same blank in all 13 places gives a space in every mode. The space bar is not in m_keys,
    // so it takes no block of the layout strings and applyMode() updates it separately.
    m_space->setCharacters(QString(BlockLength, QLatin1Char(' ')));

    m_mode = LC;

    if (m_type == FullsizeKeyboard) {
        // The rows make 14 + 12 + 11 + 10 = 47 keys, which must match the blocks in
        // applyLayoutTexts(). Their offsets leave room for the wider keys: row two starts at 6 *
        // 13 = 78, just right of the language key that ends at 77.
        addKeyRow(0, 4, 4, 4, 0, 14);
        addKeyRow(6, 8, 4, 4, 0, 12);
        addKeyRow(10, 12, 4, 4, 0, 11);
        addKeyRow(14, 16, 4, 4, 0, 10);
        place(m_escape, 0, 0, 51, 51);
        place(m_editor, 52, 0, 675, 51);
        place(m_left, 676, 0, 727, 51);
        place(m_right, 728, 0, 779, 51);
        place(m_backspace, 728, 52, 779, 103);
        place(m_enter, 702, 104, 779, 259);
        place(m_language, 0, 104, 77, 155);
        place(m_caps, 0, 156, 129, 207);
        place(m_shift, 0, 208, 103, 259);
        place(m_alt, 104, 208, 181, 259);
        place(m_space, 0, 260, 779, 311);
        m_description->hide();
        applyLayoutTexts();
    } else {
        for (QWidget *w : {static_cast<QWidget *>(m_caps), static_cast<QWidget *>(m_shift),
                           static_cast<QWidget *>(m_alt), static_cast<QWidget *>(m_language),
                           static_cast<QWidget *>(m_left), static_cast<QWidget *>(m_right),
                           static_cast<QWidget *>(m_space)})
            w->hide();
        addKeyRow(32, 4, 4, 4, 0, 3);
        addKeyRow(32, 8, 4, 4, 0, 3);
        addKeyRow(32, 12, 4, 4, 0, 3);
        addKeyRow(32, 16, 8, 4, 0, 1);
        addKeyRow(40, 16, 4, 4, 0, 1);
        place(m_description, 0, 0, 415, 259);
        place(m_escape, 416, 0, 467, 51);
        place(m_editor, 468, 0, 623, 51);
        m_editor->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        place(m_backspace, 572, 52, 623, 103);
        place(m_enter, 572, 104, 623, 259);
        assignKeys(QString::fromLatin1(NumericKeys));
        applyMode(m_mode);
    }

    // On the keys and the editor only: a style sheet on the dialog would reach
    // the description box and reset its font.
    for (QWidget *w : findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
        if (qobject_cast<QPushButton *>(w) || w == m_editor)
            w->setStyleSheet(QString::fromLatin1(KeyStyle));

    QRect extent;
    for (QWidget *w : findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
        // Before the dialog is shown its children count as hidden, so isHidden() alone would skip
        // them all; the attribute picks out those hidden on purpose above.
        if (!w->testAttribute(Qt::WA_WState_ExplicitShowHide) || !w->isHidden())
            extent |= w->geometry();
    }
    setFixedSize(extent.right() + 1, extent.bottom() + 1);
}

QPushButton *Keyboard::makeButton(const QString &objectName, const QString &text)
{
    auto *b = new QPushButton(text, this);
    b->setObjectName(objectName);
    // Taking no focus keeps the cursor and selection in the editor while keys are tapped.
    b->setFocusPolicy(Qt::NoFocus);
    b->setAutoDefault(false);
    return b;
}

// Positions and sizes are in grid units, with g units between keys. Keys are appended in the order
// in which assignKeys() deals out blocks. In the row (6, 8, 4, 4, 0, 12) key 1 lands at x = 13 *
// (6 + 4) = 130, y = 104.
void Keyboard::addKeyRow(int x0, int y0, int w, int h, int g, int n)
{
    for (int i = 0; i < n; ++i) {
        auto *key = new KeyboardButton(this, this);
        key->setObjectName(QStringLiteral("key%1").arg(m_keys.size()));
        const int x = Unit * (x0 + i * (w + g));
        key->setGeometry(x, Unit * y0, Unit * w, Unit * h);
        m_keys.append(key);
    }
}

void Keyboard::applyLayoutTexts()
{
    m_language->setText(tr("EN/RU"));
    // Five characters, three blanks and five more make one key's 13. A translation may change
    // characters but not their number: one missing in a row changes the total from 611 and
    // assignKeys() drops the whole set.
    const QString rows =
        tr("`~`~`   ёЁЁёё1!1!1   1!1!12@2@2   2\"2\"23#3#3   3№3№34$4$4   4;4;45%5%5   5%5%56^6^6   "
           "6:6:677777   7?7?78*8*8   8*8*89(9(9   9(9(90)0)0   0)0)0-_-_-   -_-_-=+=+=   =+=+=\\|\\|\\   "
           "\\/\\/\\")
        + tr("qQQqq   йЙЙййwWWww   цЦЦццeEEee   уУУууrRRrr   кККккtTTtt   еЕЕееyYYyy   нННннuUUuu   "
             "гГГггiIIii   шШШшшoOOoo   щЩЩщщpPPpp   зЗЗзз[{[{[   хХХхх]}]}]   ъЪЪъъ")
        + tr("aAAaa   фФФффsSSss   ыЫЫыыdDDdd   вВВввfFFff   аААааgGGgg   пППппhHHhh   рРРррjJJjj   "
             "оООооkKKkk   лЛЛллlLLll   дДДдд;:;:;   жЖЖжж'\"'\"'   эЭЭээ")
        + tr("zZZzz   яЯЯяяxXXxx   чЧЧччcCCcc   сССссvVVvv   мММммbBBbb   иИИииnNNnn   тТТттmMMmm   "
             "ьЬЬьь,<,<,   бББбб.>.>.   юЮЮюю/?/?/   .,.,.");
    assignKeys(rows);
    applyMode(m_mode);
}

void Keyboard::assignKeys(const QString &blocks)
{
    // A translation with the wrong number of keys leaves the old labels in place.
    if (blocks.size() != m_keys.size() * BlockLength)
        return;
    for (int i = 0; i < m_keys.size(); ++i)
        m_keys.at(i)->setCharacters(blocks.mid(i * BlockLength, BlockLength));
}

void Keyboard::applyMode(int mode)
{
    m_mode = mode;
    for (KeyboardButton *key : std::as_const(m_keys))
        key->showMode(mode);
    m_space->showMode(mode);
    // Checkable buttons toggle themselves when tapped; setting them from the mode afterwards keeps
    // what is lit and what is typed the same.
    m_shift->setChecked(mode & SHIFT);
    m_caps->setChecked(mode & CAPS);
    m_alt->setChecked(mode & ALT);
}

void Keyboard::edit(EmbeddedEditInterface *target, const QString &description, const QString &text)
{
    m_target = target;
    // The interface is no QObject, so the cast looks for one in the target's full type.
    // m_targetIsObject records whether it was found: an empty guard later then means a destroyed
    // target, while a target that is no QObject cannot be watched and must outlive the entry.
    m_targetGuard = dynamic_cast<QObject *>(target);
    m_targetIsObject = !m_targetGuard.isNull();
    setWindowTitle(QStringLiteral(" "));
    m_description->setText(description);
    m_editor->setText(text);
    // With everything selected the first key replaces the old text.
    m_editor->selectAll();
    setModal(true);
    placeAboveScreenCentre(this);
    show();
    raise();
    activateWindow();
    m_editor->setFocus(Qt::OtherFocusReason);
}

// edit() does not touch the echo mode, so it lasts from one entry to the next until set again.
void Keyboard::setEchoMode(QLineEdit::EchoMode mode)
{
    m_editor->setEchoMode(mode);
}

QString Keyboard::text() const
{
    return m_editor->text();
}

QString Keyboard::description() const
{
    return m_description->toPlainText();
}

void Keyboard::characterKeyPressed(KeyboardButton *key)
{
    const QChar c = key->character(m_mode);
    if (c.isNull())
        return;
    if (c == QLatin1Char('.') && m_type == NumericKeyboard) {
        // The selection is about to be replaced, so only what stays counts.
        QString kept = m_editor->text();
        // With 2.5 selected in 12.5 only the 1 stays, so a new point is allowed; with nothing
        // selected it is refused.
        if (m_editor->hasSelectedText())
            kept.remove(m_editor->selectionStart(), m_editor->selectedText().size());
        if (kept.contains(QLatin1Char('.')))
            return;
    }
    m_editor->insert(QString(c));
    // Shift and Alt last for one character, Caps stays. They are never set together, because
    // shiftReleased() and altReleased() each clear the other's bit.
    if (m_mode & SHIFT)
        shiftReleased();
    else if (m_mode & ALT)
        altReleased();
}

void Keyboard::accept()
{
    const QString accepted = m_editor->text();
    EmbeddedEditInterface *target = m_target;
    // A watched target may have been destroyed while the dialog was open; then it is skipped, but
    // the signal below is still emitted.
    const bool alive = target && (!m_targetIsObject || !m_targetGuard.isNull());
    if (alive)
        target->enterText(accepted);
    emit textEntered(accepted);
    m_target = nullptr;
    m_targetGuard = nullptr;
    m_targetIsObject = false;
    QDialog::accept();
}

void Keyboard::shiftReleased()
{
    // Clears Alt, flips Shift and leaves Caps and the language: Shift with Caps goes back to Caps
    // alone.
    applyMode((m_mode & ~ALT) ^ SHIFT);
}

void Keyboard::altReleased()
{
    // Alt excludes Shift and Caps, and a second tap does not bring them back: Caps, then Alt
    // twice, ends with neither.
    applyMode((m_mode & ~(SHIFT | CAPS)) ^ ALT);
}

void Keyboard::capsReleased()
{
    applyMode((m_mode & ~ALT) ^ CAPS);
}

void Keyboard::languageReleased()
{
    applyMode(m_mode ^ LC);
}

void Keyboard::backspacePressed()
{
    m_editor->backspace();
}

void Keyboard::leftListButtonPressed()
{
    // false moves the cursor without extending a selection.
    m_editor->cursorBackward(false);
}

void Keyboard::rightListButtonPressed()
{
    m_editor->cursorForward(false);
}

void Keyboard::keyPressEvent(QKeyEvent *event)
{
    // QDialog's own handling would press a default button; only the plain widget's runs.
    QWidget::keyPressEvent(event);
    switch (event->key()) {
    case Qt::Key_Escape:
        // Accepted after the base call, because QWidget's handler marks the event as ignored and
        // it would go on to the parent.
        event->accept();
        reject();
        break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        event->accept();
        accept();
        break;
    default:
        break;
    }
}

void Keyboard::changeEvent(QEvent *event)
{
    QDialog::changeEvent(event);
    // The numeric labels do not pass through tr(), so they need no rebuild; on the full-size
    // keyboard the current mode is kept.
    if (event->type() == QEvent::LanguageChange && m_type == FullsizeKeyboard && m_language)
        applyLayoutTexts();
}
