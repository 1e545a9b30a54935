// Every caption of every screen, in the panel's own font at 1024 x 600: no
// label, button, check box, frame title, column header or choice of a drop-down
// list is cut.
#include "batchstore.h"
#include "boxanswerer.h"
#include "journaldialog.h"
#include "journalmodel.h"
#include "keyboard.h"
#include "line.h"
#include "linehistorywriter.h"
#include "myhelp.h"
#include "panelfont.h"
#include "portionsdialog.h"
#include "ptypair.h"
#include "receiptbutton.h"
#include "receiptdialog.h"
#include "savereceiptdialog.h"
#include "temporarydataroots.h"
#include "w250.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFontInfo>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOption>
#include <QTabWidget>
#include <QTableView>
#include <QProgressBar>
#include <QTest>
#include <QTextDocument>

#include <memory>

namespace {

// The size limit applied to a window as a whole in all(). The comparison there is strict, so a
// window of exactly 1024 x 600 passes and one of 1025 x 600 is reported.
const QSize screenSize(1024, 600);

// What a line of text takes on screen, the widest line of several.
int widest(const QFontMetrics &fm, const QString &text)
{
    // Each line is measured apart because horizontalAdvance() does not break at a newline. Lines
    // of 40, 70 and 55 px give 70, and an empty text gives 0.
    int w = 0;
    for (const QString &line : text.split(QLatin1Char('\n')))
        w = qMax(w, fm.horizontalAdvance(line));
    return w;
}

// A button shows "&&" as "&" and takes a lone '&' as a mnemonic mark.
QString shownText(QString text)
{
    // The order matters: the doubled ampersands are set aside as \x01 before the lone ones are
    // removed, or they would vanish too. "A && &B" becomes "A \x01 &B", then "A \x01 B", then "A &
    // B", which is what takes up room on screen.
    text.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
    text.remove(QLatin1Char('&'));
    text.replace(QLatin1Char('\x01'), QLatin1Char('&'));
    return text;
}

// Names a widget for a failure message by the object names from the window down to it. Widgets
// without a name, and Qt's own inner ones, are left out of the path, so label "a" in frame "b" of
// window "W" reads "W/b/a" even with a nameless container between them.
QString where(const QWidget *w, const QWidget *window)
{
    QStringList path;
    for (const QWidget *p = w; p && p != window; p = p->parentWidget())
        if (!p->objectName().isEmpty() && !p->objectName().startsWith(QLatin1String("qt_")))
            path.prepend(p->objectName());
    return window->objectName() + QLatin1Char('/') + path.join(QLatin1Char('/'));
}

// How much of a rect of w stays on screen: every parent up to the window cuts it.
QRect visiblePart(const QWidget *w, const QWidget *window, QRect r)
{
    // At the top of each turn r is in the coordinates of p; it is cut to p and then moved by p's
    // position into the coordinates of the parent. The window needs no move, so it cuts last,
    // after the loop. A widget 100 px wide at x = 950 of a 1024 px window spans 950 to 1049 and
    // keeps 74 px. An empty result means that nothing of it shows.
    for (const QWidget *p = w; p && p != window; p = p->parentWidget())
        r = r.intersected(p->rect()).translated(p->pos());
    return r.intersected(window->rect());
}

// Measures captions against the room the style leaves them and collects each misfit instead of
// stopping at the first, so one run names them all. It reads live geometry: the window must be
// shown and laid out before a check, and must outlive this object, which keeps a bare pointer to
// it.
class CaptionCheck
{
public:
    explicit CaptionCheck(QWidget *window) : m_window(window) {}

    // One message per cut caption. Empty after the checks means that the screen passes, which is
    // what verdict() tests.
    QStringList problems;
    // Visible widgets met by all(), whether or not they carry a caption. The tests require it to
    // be above zero, so that a window which showed nothing cannot pass for one without faults. A
    // direct call of check() does not raise it.
    int checked = 0;

    void all()
    {
        if (m_window->width() > screenSize.width() || m_window->height() > screenSize.height())
            problems << QStringLiteral("%1: %2 x %3 is larger than the screen")
                            .arg(m_window->objectName())
                            .arg(m_window->width())
                            .arg(m_window->height());
        // findChildren() goes down through all levels and returns a finished list, so widgets that
        // a check creates on the way, such as a drop-down's popup, do not disturb the walk.
        for (QWidget *w : m_window->findChildren<QWidget *>()) {
            // Parts of a window that grows (the console's wide half) wait outside it until then.
            if (!w->isVisibleTo(m_window) || visiblePart(w, m_window, w->rect()).isEmpty())
                continue;
            // Counted before the type is looked at: a widget of a type not named below is counted
            // but not measured.
            ++checked;
            if (auto *label = qobject_cast<QLabel *>(w))
                check(label);
            else if (auto *box = qobject_cast<QCheckBox *>(w))
                checkIndicated(box, QStyle::SE_CheckBoxContents);
            else if (auto *radio = qobject_cast<QRadioButton *>(w))
                checkIndicated(radio, QStyle::SE_RadioButtonContents);
            else if (auto *button = qobject_cast<QPushButton *>(w))
                check(button);
            else if (auto *group = qobject_cast<QGroupBox *>(w))
                check(group);
            else if (auto *header = qobject_cast<QHeaderView *>(w))
                check(header);
            else if (auto *combo = qobject_cast<QComboBox *>(w))
                check(combo);
        }
    }

    void check(QLabel *label)
    {
        const QString text = label->text();
        // An empty label has nothing to cut, and one that holds a picture is not judged as text.
        if (text.isEmpty() || !label->pixmap().isNull())
            return;
        QRect cr = label->contentsRect().adjusted(label->margin(), label->margin(), -label->margin(),
                                                   -label->margin());
        int indent = label->indent();
        // A negative indent tells QLabel to work it out itself: half the width of an "x" when the
        // label has a frame, otherwise nothing. The same rule is repeated here so that the space
        // matches the painted one.
        if (indent < 0)
            indent = label->frameWidth() > 0 ? label->fontMetrics().horizontalAdvance(QLatin1Char('x')) / 2 : 0;
        // The indent is taken from the side the text is set against, so a left-aligned label 100
        // px wide with an indent of 4 has 96 px for its text.
        if (label->alignment() & Qt::AlignLeft)
            cr.setLeft(cr.left() + indent);
        if (label->alignment() & Qt::AlignRight)
            cr.setRight(cr.right() - indent);

        // With AutoText the label decides by the look of the text, and the same Qt test is asked
        // here. Measured as plain text, the tags would count as characters and make the caption
        // seem too wide.
        const bool rich = label->textFormat() == Qt::RichText
                          || (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(text));
        QSize needed;
        if (rich) {
            // Rich text is laid out in a document of its own with the label's font. The margin is
            // set to 0 because a document otherwise adds a border of its own to the size.
            // Fractions are rounded up, so 80.2 px counts as 81.
            QTextDocument doc;
            doc.setDefaultFont(label->font());
            doc.setDocumentMargin(0);
            doc.setHtml(text);
            if (label->wordWrap()) {
                // Fixing the width first makes the text wrap as in the label, so the height then
                // tells whether all the lines fit.
                doc.setTextWidth(cr.width());
                needed = QSize(qCeil(doc.size().width()), qCeil(doc.size().height()));
            } else {
                needed = QSize(qCeil(doc.idealWidth()), qCeil(doc.size().height()));
            }
        } else {
            const QFontMetrics fm = label->fontMetrics();
            const int flags = label->wordWrap() ? int(Qt::TextWordWrap) : 0;
            // With word wrap the rect has the real width, and the height that comes back grows
            // with each wrapped line. Without it 100000 stands for no limit, so that the measuring
            // itself cuts nothing.
            needed = fm.boundingRect(QRect(0, 0, label->wordWrap() ? cr.width() : 100000, 100000), flags, text)
                         .size();
            // A word wider than the label is not broken at a space, so the widest single word sets
            // the least width needed. If the label has 60 px and one word takes 75, the label is
            // reported however few lines there are. Newlines are turned into spaces first, so that
            // they part words as well.
            if (label->wordWrap())
                for (const QString &word : QString(text).replace(QLatin1Char('\n'), QLatin1Char(' ')).split(QLatin1Char(' ')))
                    needed.setWidth(qMax(needed.width(), fm.horizontalAdvance(word)));
            else
                needed.setWidth(widest(fm, text));
        }
        report(label, text, needed, cr, label->alignment());
    }

    // The style's option for a button, as the button paints itself.
    static QStyleOptionButton buttonOption(const QAbstractButton *button)
    {
        // initFrom() takes over the state, rectangle and font metrics of the widget. Without them
        // the style would work out its sub-rectangles for an empty button.
        QStyleOptionButton opt;
        opt.initFrom(button);
        opt.text = button->text();
        opt.icon = button->icon();
        opt.iconSize = button->iconSize();
        return opt;
    }

    void check(QPushButton *button)
    {
        const QString text = shownText(button->text());
        if (text.isEmpty())
            return;
        // The default and flat features are added before the style is asked for the contents,
        // because a style may set room aside for a default button's frame.
        QStyleOptionButton opt = buttonOption(button);
        if (button->autoDefault())
            opt.features |= QStyleOptionButton::AutoDefaultButton;
        if (button->isDefault())
            opt.features |= QStyleOptionButton::DefaultButton;
        if (button->isFlat())
            opt.features |= QStyleOptionButton::Flat;
        const QRect contents = button->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, button);
        const QFontMetrics fm = button->fontMetrics();
        // The width comes from the widest line and the height from the whole text, newlines
        // included, so a caption of two lines needs the height of both.
        QSize needed(widest(fm, text), fm.boundingRect(QRect(0, 0, 100000, 100000), 0, text).height());
        if (!button->icon().isNull()) {
            // The style sets the icon left of the text, 4 pixels apart.
            const QSize icon = button->icon().actualSize(button->iconSize());
            // Icon and text stand side by side, so widths add up while the taller of the two sets
            // the height. A text of 60 px with an icon of 24 px needs 60 + 24 + 4 = 88 px.
            needed.rwidth() += icon.width() + 4;
            needed.setHeight(qMax(needed.height(), icon.height()));
        }
        // The style centres the label on the whole button: it may run into the frame, not past it.
        QRect space(contents.left(), 0, contents.width(), button->height());
        report(button, text, needed, space, Qt::AlignCenter);
    }

    // Shared by check boxes and radio buttons, which differ here just in the style element asked
    // for. The contents rectangle starts after the indicator, so the text is placed from its left
    // edge and the indicator's width is not offered as room. The height is that of the whole
    // widget.
    void checkIndicated(QAbstractButton *button, QStyle::SubElement element)
    {
        const QString text = shownText(button->text());
        if (text.isEmpty())
            return;
        const QStyleOptionButton opt = buttonOption(button);
        const QRect contents = button->style()->subElementRect(element, &opt, button);
        const QFontMetrics fm = button->fontMetrics();
        QSize needed(widest(fm, text), fm.boundingRect(QRect(0, 0, 100000, 100000), 0, text).height());
        if (!button->icon().isNull())
            needed.rwidth() += button->icon().actualSize(button->iconSize()).width() + 4;
        report(button, text, needed, QRect(contents.left(), 0, contents.width(), button->height()),
               Qt::AlignLeft | Qt::AlignVCenter);
    }

    void check(QGroupBox *box)
    {
        if (box->title().isEmpty())
            return;
        // The option is filled in as a group box does it for itself, since the place of the title
        // depends on it. On a checkable box the title has to make way for the check box, so
        // leaving out that sub-control would put the title too far left.
        QStyleOptionGroupBox opt;
        opt.initFrom(box);
        opt.text = box->title();
        opt.lineWidth = 1;
        opt.midLineWidth = 0;
        opt.textAlignment = box->alignment();
        opt.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
        if (box->isCheckable())
            opt.subControls |= QStyle::SC_GroupBoxCheckBox;
        if (box->isFlat())
            opt.features |= QStyleOptionFrame::Flat;
        const QRect label = box->style()->subControlRect(QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxLabel, box);
        const int needed = box->fontMetrics().horizontalAdvance(shownText(box->title()));
        // The rectangle takes the width the title needs, not the width the style gave it, so a
        // title the style has already narrowed still shows as cut.
        const QRect shown = visiblePart(box, m_window, QRect(label.left(), label.top(), needed, label.height()));
        // A title fails if it starts left of the box, runs past its right edge, or is cut by a
        // parent. With the box 200 px wide, the title starting at 150 and needing 70, the end
        // would be at 220, and the message says it needs 70 and has 50.
        if (label.left() < 0 || label.left() + needed > box->width() || shown.width() < needed)
            problems << QStringLiteral("%1 (title): \"%2\" needs %3 px, has %4")
                            .arg(where(box, m_window), box->title())
                            .arg(needed)
                            .arg(qMin(box->width() - qMax(0, label.left()), shown.width()));
    }

    // Every choice, not only the current one: the operator may pick any, and
    // the open list must show each whole too.
    void check(QComboBox *combo)
    {
        QStyleOptionComboBox opt;
        opt.initFrom(combo);
        opt.editable = combo->isEditable();
        opt.frame = combo->hasFrame();
        opt.subControls = QStyle::SC_All;
        // The edit field leaves out the arrow and the frame, so this is the room a chosen item has
        // in the closed box.
        const QRect field =
            combo->style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, combo);
        const QFontMetrics fm = combo->fontMetrics();
        for (int i = 0; i < combo->count(); ++i) {
            const QString text = combo->itemText(i);
            if (text.isEmpty())
                continue;
            QSize needed(fm.horizontalAdvance(text), fm.height());
            if (!combo->itemIcon(i).isNull())
                needed.rwidth() += combo->iconSize().width() + 4;
            report(combo, text, needed, field, Qt::AlignLeft | Qt::AlignVCenter);
        }
        // A list that is empty or disabled cannot be opened by the operator, so its popup is not
        // judged. The closed field has been checked above in either case.
        if (combo->count() == 0 || !combo->isEnabled())
            return;
        // The list gets its real size when it is opened, so it has to be shown before any of its
        // rows are measured. It is hidden again at the end, so that it does not lie over the next
        // widgets.
        combo->showPopup();
        QAbstractItemView *view = combo->view();
        const QRect viewport = view->viewport()->rect();
        for (int i = 0; i < combo->count(); ++i) {
            // The index goes through the combo's own column and root, so that it is the same item
            // whose text itemText() returns.
            const QModelIndex index = combo->model()->index(i, combo->modelColumn(), combo->rootModelIndex());
            // An item outside the viewport would have no visible part and be reported as cut, so
            // each one is scrolled into view before it is measured.
            view->scrollTo(index);
            // The text and the margins the item keeps beside it, in the list's own font.
            const int needed = view->fontMetrics().horizontalAdvance(combo->itemText(i))
                               + 2 * (view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1);
            // The part inside the viewport is what counts, which leaves out any scroll bar beside
            // it. With a focus margin of 2, a text of 90 px needs 90 + 2 * (2 + 1) = 96 px here.
            const int has = view->visualRect(index).intersected(viewport).width();
            if (needed > has)
                problems << QStringLiteral("%1 (list): \"%2\" needs %3 px, has %4")
                                .arg(where(combo, m_window), combo->itemText(i))
                                .arg(needed)
                                .arg(has);
        }
        combo->hidePopup();
    }

    void check(QHeaderView *header)
    {
        QAbstractItemModel *model = header->model();
        if (!model)
            return;
        const int margin = header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
        const QFontMetrics fm = header->fontMetrics();
        for (int i = 0; i < header->count(); ++i) {
            // Hidden sections keep their header text in the model but are not on screen, so they
            // are passed over.
            if (header->isSectionHidden(i))
                continue;
            const QString text = model->headerData(i, header->orientation(), Qt::DisplayRole).toString();
            if (text.isEmpty())
                continue;
            const int length = header->sectionSize(i);
            const int breadth = header->orientation() == Qt::Horizontal ? header->height() : header->width();
            const QSize needed(widest(fm, text), fm.boundingRect(QRect(0, 0, 100000, 100000), 0, text).height());
            // The margin is taken from both sides: a column 80 px wide with a header margin of 4
            // has 72 px for its caption.
            const QSize has(length - 2 * margin, breadth - 2 * margin);
            if (needed.width() > has.width() || needed.height() > has.height())
                problems << QStringLiteral("%1 section %2: \"%3\" needs %4 x %5 px, has %6 x %7")
                                .arg(where(header, m_window))
                                .arg(i)
                                .arg(text)
                                .arg(needed.width())
                                .arg(needed.height())
                                .arg(has.width())
                                .arg(has.height());
        }
    }

    // Cells of a column whose words must show whole (the view wraps at spaces).
    void checkCells(QTableView *view, int column)
    {
        // The cell text is set in from both sides by the focus margin and one more pixel, as in
        // the drop-down lists. With a margin of 2, a column of 120 px leaves 120 - 2 * 3 = 114 px.
        const int margin = view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1;
        const QFontMetrics fm = view->fontMetrics();
        const int width = view->columnWidth(column) - 2 * margin;
        for (int row = 0; row < view->model()->rowCount(); ++row) {
            const QString text = view->model()->index(row, column).data().toString();
            const int flags = view->wordWrap() ? int(Qt::TextWordWrap) : 0;
            // The text is wrapped at the width the cell has, so a column that is too narrow shows
            // up as too much height, compared below with the height of the row. A single word that
            // is too long would not show that way, hence the word by word measure that follows.
            QSize needed = fm.boundingRect(QRect(0, 0, width, 100000), flags, text).size();
            if (view->wordWrap())
                for (const QString &word : QString(text).replace(QLatin1Char('\n'), QLatin1Char(' ')).split(QLatin1Char(' ')))
                    needed.setWidth(qMax(needed.width(), fm.horizontalAdvance(word)));
            else
                needed.setWidth(widest(fm, text));
            if (needed.width() > width || needed.height() > view->rowHeight(row))
                problems << QStringLiteral("%1 column %2: \"%3\" needs %4 x %5 px, has %6 x %7")
                                .arg(where(view, m_window))
                                .arg(column)
                                .arg(text)
                                .arg(needed.width())
                                .arg(needed.height())
                                .arg(width)
                                .arg(view->rowHeight(row));
        }
    }

private:
    // The text, aligned in its space, must fit the space and stay inside every parent.
    void report(QWidget *w, const QString &text, QSize needed, const QRect &space, Qt::Alignment align)
    {
        // The text is placed as the widget would place it, and may stick out of the space when it
        // needs more. Just that placed part is followed up through the parents: a wide label whose
        // empty end lies outside its frame is still in order.
        const QRect placed = QStyle::alignedRect(Qt::LeftToRight, align, needed, space);
        const QRect shown = visiblePart(w, m_window, placed);
        // The first two conditions compare the text with its own widget. The last one finds a text
        // that fits its widget but is cut by a parent or by the edge of the window.
        if (needed.width() <= space.width() && needed.height() <= space.height() && shown.size() == needed)
            return;
        // Newlines in the caption become "|" so that each problem stays on one line of the log.
        problems << QStringLiteral("%1: \"%2\" needs %3 x %4 px, has %5 x %6 (%7 x %8 on screen)")
                        .arg(where(w, m_window), QString(text).replace(QLatin1Char('\n'), QLatin1Char('|')))
                        .arg(needed.width())
                        .arg(needed.height())
                        .arg(space.width())
                        .arg(space.height())
                        .arg(shown.width())
                        .arg(shown.height());
    }

    QWidget *m_window;
};

// Each cut caption on a line of its own: a failure message alone is cut short.
bool verdict(const CaptionCheck &check)
{
    // The text goes through "%s" because a caption may hold a percent sign, which would otherwise
    // be read as a format.
    for (const QString &problem : check.problems)
        qWarning("%s", qPrintable(problem));
    return check.problems.isEmpty();
}

// Finds a window by object name among all the top-level ones, hidden ones included, so a dialog
// that has not been opened yet is found as well. The answer is null if there is none, which open()
// passes on and screen() turns into a failure.
QWidget *topLevel(const QString &objectName)
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->objectName() == objectName)
            return w;
    return nullptr;
}

} // namespace

// The tests share one panel, built once in initTestCase() and reused for each screen, and so they
// also share its state: texts set by one test stay for the next, and the cell tests count on the
// rows prepared for them. severalDosers() builds a panel of its own for each row.
class TestCaptions : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void screen_data();
    void screen();
    void runTimeTexts_data();
    void runTimeTexts();
    void journalCells();
    void severalDosers_data();
    void severalDosers();
    void portionCells();

private:
    // Shows one screen; answers its window.
    QWidget *open(const QString &name);
    QWidget *openKeyboard(const QString &name);

    std::unique_ptr<TemporaryDataRoots> roots;
    std::unique_ptr<PtyPair> pty;
    std::unique_ptr<BoxAnswerer> answerer;
    std::unique_ptr<Line> line;
    std::unique_ptr<Keyboard> keyboard;
    std::unique_ptr<MyHelp> help;
};

void TestCaptions::initTestCase()
{
    Q_INIT_RESOURCE(resources);
    applyPanelFont();
    // main() asks for Plastique, which Qt 6 no longer has, and takes Fusion.
    QVERIFY(QApplication::setStyle(QStringLiteral("Fusion")));
    // The face itself, not a stand-in: fonts-dejavu-core is installed.
    QCOMPARE(QFontInfo(QApplication::font()).family(), QApplication::font().family());

    roots = std::make_unique<TemporaryDataRoots>();
    QVERIFY(QDir().mkpath(roots->dataDir() + QStringLiteral("/miscdb")));
    {
        // Batches in all three states, for the journal's state column.
        LineHistoryWriter w(BatchStore::pathUnder(roots->dataDir()));
        // The writer lives in this inner block, so it is gone before the panel is created further
        // down.
        QVERIFY(w.init());
        // The first batch has a counted portion and a finished doser before it is stopped, the
        // second is stopped with nothing counted, and the third is left open. journalCells()
        // relies on exactly these three, and the open one is what the start-up question is about.
        QString id = w.startBatch("2024.12.31", "23:59", "9999", {{"DoserInfoTable_1000", "1", "Цемент", "999999.999", "50.000"}});
        QVERIFY(w.countPortion(id, "DoserInfoTable_1000", "999999.999"));
        QVERIFY(w.finishDoser(id, "DoserInfoTable_1000"));
        QVERIFY(w.stopBatch(id, "2024.12.31", "23:59"));
        id = w.startBatch("2024.12.31", "23:59", "9999", {{"DoserInfoTable_1000", "1", "Песок", "999999.999", "50.000"}});
        QVERIFY(w.stopBatch(id, "2024.12.31", "23:59"));
        QVERIFY(!w.startBatch("2024.12.31", "23:59", "9999", {{"DoserInfoTable_1000", "1", "Щебень", "999999.999", "50.000"}}).isEmpty());
    }
    pty = std::make_unique<PtyPair>();
    QVERIFY(pty->isValid());
    // The port has to be named before the panel starts, and InitSystem() is called below once the
    // window is exposed.
    qputenv("BATCHPANEL_COM1", pty->slavePath().toUtf8());
    // The unfinished batch above brings the restart question; it comes back in pause.
    answerer = std::make_unique<BoxAnswerer>(QStringLiteral("возобновить работу"));
    line = std::make_unique<Line>();
    line->show();
    QVERIFY(QTest::qWaitForWindowExposed(line.get()));
    line->InitSystem();
    QVERIFY(line->doser(0));
    // The start-up's question answered and its batch read back before any screen is looked at.
    QTRY_COMPARE(line->controller()->currentLineState(), PAUSE_STATE);
    // Waiting for the question to be gone keeps its message box from lying over the first screen.
    QTRY_VERIFY(!line->controller()->pendingQuestion());
    help = std::make_unique<MyHelp>();
}

void TestCaptions::cleanupTestCase()
{
    // The windows go first, then what they stand on: the panel is destroyed while its port and its
    // data folders still exist.
    help.reset();
    keyboard.reset();
    line.reset();
    answerer.reset();
    pty.reset();
    roots.reset();
}

// "keyboard numeric", or "keyboard ru" / "keyboard en" and the mode keys pressed.
QWidget *TestCaptions::openKeyboard(const QString &name)
{
    // The name is a small script: the first word is dropped, the second is the layout, the rest
    // are keys. "keyboard en shift" leaves "shift", gets "language" put before it, and so clicks
    // languageButton and then shiftButton. "keyboard ru" clicks nothing.
    QStringList keys = name.split(QLatin1Char(' ')).mid(1);
    const QString layout = keys.takeFirst();
    // A fresh keyboard for each name, so that the shift, caps or language pressed for the row
    // before does not carry over.
    keyboard = std::make_unique<Keyboard>(layout == QLatin1String("numeric") ? Keyboard::NumericKeyboard
                                                                              : Keyboard::FullsizeKeyboard);
    keyboard->show();
    if (layout == QLatin1String("en"))
        keys.prepend(QStringLiteral("language"));
    for (const QString &key : std::as_const(keys)) {
        auto *b = keyboard->findChild<QPushButton *>(key + QStringLiteral("Button"));
        // An unknown key gives null, and the test fails at its check of the window instead of
        // measuring the wrong layout.
        if (!b)
            return nullptr;
        QTest::mouseClick(b, Qt::LeftButton);
    }
    return keyboard.get();
}

// Turns a screen's name from the data rows into a visible window. A name that fits no branch comes
// out as null, so a mistyped row fails.
QWidget *TestCaptions::open(const QString &name)
{
    // Windows left by the row before are hidden first, so that each screen is looked at alone. The
    // main window stays up, and message boxes are left for their own handling.
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w != line.get() && w->isVisible() && !qobject_cast<QMessageBox *>(w))
            w->hide();
    auto *tabs = line->findChild<QTabWidget *>(QStringLiteral("lineTabWidget"));
    if (name == QLatin1String("main window")) {
        tabs->setCurrentIndex(0);
        return line.get();
    }
    if (name.startsWith(QLatin1String("doser page "))) {
        tabs->setCurrentIndex(1);
        auto *pages = line->doser(0)->findChild<QTabWidget *>(QStringLiteral("tabWidget"));
        // "doser page " is 11 characters long, so mid(11) leaves the number. Pages are named from
        // 1 and tabs count from 0: "doser page 10" opens tab 9.
        pages->setCurrentIndex(name.mid(11).toInt() - 1);
        // The doser's units in their longest form; it names them once it answers.
        for (QLabel *unit : line->doser(0)->findChildren<QLabel *>())
            if (unit->accessibleName() == QLatin1String("weight_label"))
                unit->setText(QStringLiteral("кг"));
        return line.get();
    }
    ReceiptButton *recipes = line->findChild<ReceiptButton *>(QStringLiteral("receiptButton"));
    QWidget *w = nullptr;
    if (name == QLatin1String("recipe list"))
        w = recipes->getReceiptDialog();
    else if (name == QLatin1String("recipe save"))
        w = recipes->getSaveReceiptDialog();
    else if (name == QLatin1String("component catalogue"))
        w = topLevel(QStringLiteral("ComponentEditorClass"));
    else if (name == QLatin1String("doser settings"))
        w = topLevel(QStringLiteral("W250SettingsClass"));
    else if (name == QLatin1String("journal"))
        w = line->findChild<JournalDialog *>();
    else if (name.startsWith(QLatin1String("portions"))) {
        // A batch's portions in their longest forms, or a batch from before the log.
        auto *portions = line->findChild<PortionsDialog *>();
        // The log is filled by hand and given straight to the dialog, so no such batch has to be
        // dosed. Each way of counting gets a row, which makes the six rows portionCells() expects;
        // the variant from before the log has none.
        BatchPortions log;
        log.beforeLog = name.endsWith(QLatin1String("before the log"));
        for (PortionCountedBy by : {PortionCountedBy::LastDose, PortionCountedBy::InHopper, PortionCountedBy::AtStop,
                                    PortionCountedBy::NotCarriedOut, PortionCountedBy::Waste, PortionCountedBy::Pending}) {
            PortionRow r;
            r.batchId = 999999;
            r.doser = QStringLiteral("1000");
            r.number = 9999;
            r.orderedAt = r.countedAt = QStringLiteral("2026-12-31T23:59:59.999+03:00");
            r.ordered = r.tolerancePlus = r.toleranceMinus = QStringLiteral("999999.999");
            r.made = QStringLiteral("0.001");
            r.countedBy = by;
            if (!log.beforeLog)
                log.rows << r;
        }
        portions->showBatch(999999, log);
        w = portions;
    }
    else if (name.startsWith(QLatin1String("test console"))) {
        // The suffix of the name sets both switches: "test console" has both off, "test console
        // wide" the wide mode alone, and "test console monitor" both. They are set anew each time
        // because the window is shared by the rows.
        w = topLevel(QStringLiteral("kvel21testguiClass"));
        if (!w)
            return nullptr;
        // The console grows to the right: the wide mode, then the bus monitor beside it.
        w->findChild<QCheckBox *>(QStringLiteral("expandCheckBox"))->setChecked(name != QLatin1String("test console"));
        w->findChild<QPushButton *>(QStringLiteral("monitorButton"))->setChecked(name.endsWith(QLatin1String("monitor")));
    }
    else if (name == QLatin1String("help"))
        w = help.get();
    else if (name == QLatin1String("leftover question")) {
        // Looked at, not answered: nothing asked at start-up is left to answer.
        answerer.reset();
        // Its longest text and button, as the controller asks it.
        emit line->controller()->leftoverQuestionRaised(
            1, QStringLiteral("дозатор 31: в бункере 8388.607 кг от задания № 1000000"), QStringLiteral("1000000"));
        // The box is returned as it stands, without the show() below; screen() waits for it to be
        // exposed and hides it after measuring.
        return line->findChild<QMessageBox *>(QStringLiteral("leftoverBox"));
    }
    else if (name.startsWith(QLatin1String("keyboard")))
        return openKeyboard(name);
    // A window that was not found stays null here and is reported by the caller.
    if (w)
        w->show();
    return w;
}

void TestCaptions::screen_data()
{
    QTest::addColumn<QString>("name");
    QStringList names = {"main window"};
    for (int page = 1; page <= 10; ++page)
        names << QStringLiteral("doser page %1").arg(page);
    names << "recipe list"
          << "recipe save"
          << "component catalogue"
          << "doser settings"
          << "journal"
          << "portions"
          << "portions before the log"
          << "test console"
          << "test console wide"
          << "test console monitor"
          << "help"
          << "leftover question"
          << "keyboard numeric";
    // The modes carry their own leading space, so that the empty one gives "keyboard ru" with no
    // trailing space to be split into an empty key. Two layouts with four modes make eight rows.
    for (const char *layout : {"ru", "en"})
        for (const char *mode : {"", " shift", " caps", " alt"})
            names << QStringLiteral("keyboard %1%2").arg(QLatin1String(layout), QLatin1String(mode));
    for (const QString &name : names)
        QTest::newRow(qPrintable(name)) << name;
}

void TestCaptions::screen()
{
    QFETCH(QString, name);
    QWidget *window = open(name);
    QVERIFY(window);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    CaptionCheck check(window);
    check.all();
    // Guards against an empty pass: a window with no visible children would have no problems
    // either.
    QVERIFY(check.checked > 0);
    if (qobject_cast<QMessageBox *>(window))
        window->hide(); // a question is not left over the screens that follow
    QVERIFY2(verdict(check), "captions cut, each named above");
}

// Texts the panel sets as it runs, each in its longest form.
void TestCaptions::runTimeTexts_data()
{
    // A row holds the screen for open(), the object name of one widget and the texts to try in it.
    // A new text that the panel sets as it runs needs a row here, since screen() sees just what is
    // displayed at that moment.
    QTest::addColumn<QString>("screen");
    QTest::addColumn<QString>("widget");
    QTest::addColumn<QStringList>("texts");
    QTest::newRow("line state") << "main window" << "lineStateLabel" << QStringList{"РАБОТА", "ОСТАНОВ", "ПАУЗА"};
    QTest::newRow("stop button") << "main window" << "stopButton" << QStringList{"пауза", "останов"};
    for (int i = 1; i <= 5; ++i)
        QTest::addRow("unit %d", i) << "main window" << QStringLiteral("weightlabel_%1").arg(i)
                                    << QStringList{"--", "г", "кг", "т"};
    // The caption is asked of the button's class, so the test follows if its wording changes.
    QTest::newRow("recipe button") << "main window" << "receiptButton" << QStringList{ReceiptButton::noReceiptCaption()};
    QTest::newRow("doser working") << "doser page 1" << "isworkingLabel" << QStringList{"работа", "останов"};
    QTest::newRow("hopper state") << "doser page 1" << "gpuStateLabel"
                                  << QStringList{"ГПУ пустое, готов к набору дозы", "ГПУ с продуктом, разгрузка обязательна"};
    QTest::newRow("batch count") << "journal" << "countLabel" << QStringList{"партий: 1000000, в очереди MQTT: 100000"};
}

void TestCaptions::runTimeTexts()
{
    QFETCH(QString, screen);
    QFETCH(QString, widget);
    QFETCH(QStringList, texts);
    QWidget *window = open(screen);
    QVERIFY(window);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    auto *w = window->findChild<QWidget *>(widget);
    QVERIFY(w);
    CaptionCheck check(window);
    // Each text is measured against the geometry the widget has at that moment, as no events run
    // between setting and checking. The last text stays in the shared window.
    for (const QString &text : texts) {
        if (auto *label = qobject_cast<QLabel *>(w)) {
            label->setText(text);
            check.check(label);
        } else if (auto *button = qobject_cast<QPushButton *>(w)) {
            button->setText(text);
            check.check(button);
        }
    }
    QVERIFY2(verdict(check), "captions cut, each named above");
}

void TestCaptions::journalCells()
{
    QWidget *window = open(QStringLiteral("journal"));
    QVERIFY(QTest::qWaitForWindowExposed(window));
    auto *view = window->findChild<QTableView *>(QStringLiteral("journalTable"));
    // The three batches written in initTestCase(). Without this check an empty table would pass,
    // as there would be no cells to measure.
    QCOMPARE(view->model()->rowCount(), 3);
    CaptionCheck check(window);
    // The columns whose words must show whole are listed one by one, so a column added to the
    // model is not checked until it is named here.
    for (int column : {JournalModel::Number, JournalModel::Start, JournalModel::End, JournalModel::State,
                       JournalModel::Doser, JournalModel::TaskWeight, JournalModel::DoseWeight,
                       JournalModel::DoneWeight, JournalModel::Deviation})
        check.checkCells(view, column);
    QVERIFY2(verdict(check), "captions cut, each named above");
}

void TestCaptions::severalDosers_data()
{
    QTest::addColumn<QString>("dosers");
    QTest::newRow("one") << "1";
    QTest::newRow("two") << "1,2";
    QTest::newRow("three") << "1,2,3";
    QTest::newRow("four") << "1,2,3,4";
}

// The main window of a line of one to four dosers: a frame per doser, each
// caption whole, the units in their longest form, and each frame's progress
// bar thick enough to read from a distance, clear of every field.
void TestCaptions::severalDosers()
{
    QFETCH(QString, dosers);
    // Data folders and a port of its own keep this panel apart from the shared one, which is still
    // running. They are declared before the window and so are destroyed after it.
    TemporaryDataRoots ownRoots;
    PtyPair ownPty;
    QVERIFY(ownPty.isValid());
    qputenv("BATCHPANEL_COM1", ownPty.slavePath().toUtf8());
    qputenv("BATCHPANEL_DOSERS", dosers.toLatin1());
    // A failed check returns from the function at once, so the environment is put back by a guard
    // and not by lines at the end. Otherwise the later tests would see this row's dosers and a
    // port that is gone.
    const auto restore = qScopeGuard([this] {
        qunsetenv("BATCHPANEL_DOSERS");
        qputenv("BATCHPANEL_COM1", pty->slavePath().toUtf8());
    });
    auto window = std::make_unique<Line>();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    window->InitSystem();
    // The count comes from the list itself: "1,2,3" splits into 3 parts, and the controller and
    // the visible frames must both agree with it.
    const int count = int(dosers.split(QLatin1Char(',')).size());
    QCOMPARE(window->controller()->doserCount(), count);
    int frames = 0;
    // A doser's frame is known by its accessible name "1". The comparison adds 1 for each visible
    // one, so frames kept for dosers that are not there must be hidden for the count to match.
    for (QGroupBox *frame : window->findChildren<QGroupBox *>())
        frames += frame->accessibleName() == QLatin1String("1") && frame->isVisibleTo(window.get());
    QCOMPARE(frames, count);
    for (QGroupBox *frame : window->findChildren<QGroupBox *>()) {
        if (frame->accessibleName() != QLatin1String("1"))
            continue;
        // The frame's accessible description completes the name of its bar: a frame described as
        // "2" must hold doserProgress_2.
        const auto *bar = frame->findChild<QProgressBar *>(QStringLiteral("doserProgress_") + frame->accessibleDescription());
        QVERIFY(bar && bar->isVisibleTo(window.get()));
        // At least 12 px thick and nine tenths as wide as its frame: in a frame of 500 px the bar
        // needs 450.
        QVERIFY2(bar->height() >= 12 && bar->width() >= frame->width() * 9 / 10, qPrintable(frame->objectName()));
        QVERIFY(frame->rect().contains(bar->geometry()));
        // Direct children alone are compared, because their geometry is in the frame's coordinates
        // like that of the bar. The bar itself is let through, as it would meet itself.
        for (QWidget *w : frame->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
            QVERIFY2(w == bar || w->isHidden() || !w->geometry().intersects(bar->geometry()), qPrintable(w->objectName()));
    }
    // Pictures are saved when this variable names a folder, and the doser count in the file name
    // keeps the rows from overwriting each other. A failed save does not fail the test.
    const QString shots = qEnvironmentVariable("BATCHPANEL_SCREENSHOT_DIR");
    if (!shots.isEmpty())
        window->grab().save(shots + QStringLiteral("/main-window-%1-dosers.png").arg(count));
    // The longest unit is set before the captions are measured, so the check does not depend on a
    // doser having answered.
    for (QLabel *unit : window->findChildren<QLabel *>())
        if (unit->accessibleName() == QLatin1String("2"))
            unit->setText(QStringLiteral("кг"));
    CaptionCheck check(window.get());
    check.all();
    QVERIFY(check.checked > 0);
    QVERIFY2(verdict(check), "captions cut, each named above");
}

void TestCaptions::portionCells()
{
    QWidget *window = open(QStringLiteral("portions"));
    QVERIFY(QTest::qWaitForWindowExposed(window));
    auto *view = window->findChild<QTableView *>(QStringLiteral("portionTable"));
    // One row for each way of counting a portion that open() puts in the log; a way added there
    // changes this number.
    QCOMPARE(view->model()->rowCount(), 6);
    CaptionCheck check(window);
    // Unlike in the journal, every column is held to showing its words whole, so a new one is
    // covered without a change here.
    for (int column = 0; column < view->model()->columnCount(); ++column)
        check.checkCells(view, column);
    QVERIFY2(verdict(check), "captions cut, each named above");
}

QTEST_MAIN(TestCaptions)
#include "tst_captions.moc"
