// The main window on its own: form, roles, start-up without a port, small services.
#include "boxanswerer.h"
#include "stderrcapture.h"
#include "keyboard.h"
#include "line.h"
#include "lineeditembedded.h"
#include "ptypair.h"
#include "temporarydataroots.h"

#include <QAbstractButton>
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTextBrowser>
#include <QTest>

#include <memory>

// Drives a real Line window through Qt Test and reads the result back from its widgets, which are
// looked up by object name or by role, and from its controller. Slots ending in _data supply rows
// to the slot of the same name. Tests that need a window build their own, so what carries over
// between them is the process environment: initTestCase sets a port that cannot be opened, and a
// test that needs a working line puts in a pseudo-terminal and restores the old path through a
// scope guard. Tests that skip InitSystem see the form as the constructor leaves it; the dosers'
// frames and port notices come after that call.
class TestLine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void portErrorShownOnceAndWindowStays();
    void freshWindow();
    void widgetRoles_data();
    void widgetRoles();
    void widgetTexts_data();
    void widgetTexts();
    void dateAndTimeTexts();
    void closeEventIsLoggedAndAccepted();
    void batchFieldOpensTheNumericKeyboard();
    void pageButtonsSwitchPages();
    void lineOfThreeFrames();
    void laterFramesStartFromTheForm();
    void windowOwnsItsDialogs();
};

void TestLine::initTestCase()
{
    // Registers the resource collection by hand: when one is linked in from a static library, the
    // linker may drop its own initialiser, and icons would then be missing without an error.
    Q_INIT_RESOURCE(resources);
    // The default for the slots that follow, which run in this same process. A test that changes
    // it has to put it back.
    qputenv("BATCHPANEL_COM1", "/nonexistent");
}

void TestLine::portErrorShownOnceAndWindowStays()
{
    Line window;
    window.show();
    // In place before InitSystem, which raises the notice this object is to answer and record.
    BoxAnswerer operatorAnswers;

    window.InitSystem();
    QTest::qWait(300); // a second notice would come up meanwhile

    // Compares the whole list, so a missing notice and a repeated one both fail. The macro retries
    // while events are processed, so the notice may come late.
    QTRY_COMPARE(operatorAnswers.texts, QStringList{QStringLiteral("Ошибка инициализации COM порта")});
    // value(0) gives a default value on an empty list, so a notice that was not recorded fails the
    // comparison instead of asserting.
    QCOMPARE(operatorAnswers.titles.value(0), QStringLiteral("сообщение"));
    QCOMPARE(operatorAnswers.buttons.value(0), QStringLiteral("Ok"));
    QCOMPARE(operatorAnswers.icons.value(0), QMessageBox::Warning);
    QVERIFY(window.isVisible());

    // Start-up ended at the port: the line's buttons do nothing.
    for (const char *name : {"startButton", "stopButton", "notisLabel"}) {
        // notisLabel is a push button despite its name, so the same lookup serves all three.
        auto *button = window.findChild<QPushButton *>(QLatin1String(name));
        QVERIFY2(button, name);
        button->click();
    }
    QTest::qWait(100);
    QCOMPARE(operatorAnswers.texts.size(), 1);
    // The window is application-modal itself, so finding it as the active modal widget means that
    // no message box stands over it.
    QCOMPARE(QApplication::activeModalWidget(), &window);
    QCOMPARE(window.findChild<QLabel *>(QStringLiteral("lineStateLabel"))->text(), QStringLiteral("ОСТАНОВ"));
    QVERIFY(!window.findChild<QLineEdit *>(QStringLiteral("taskWeight_1"))->isEnabled());
    QVERIFY(!window.findChild<QLineEdit *>(QStringLiteral("doseWeight_2"))->isEnabled());
}

// Looks at the window before show() and InitSystem(), so the values are those of the form and the
// constructor alone.
void TestLine::freshWindow()
{
    Line window;
    QCOMPARE(window.objectName(), QStringLiteral("LineClass"));
    QCOMPARE(window.windowTitle(), QStringLiteral("Линия"));
    QCOMPARE(window.minimumSize(), QSize(1024, 600));
    // Equal minimum and maximum sizes fix the window at 1024 by 600.
    QCOMPARE(window.maximumSize(), QSize(1024, 600));
    QCOMPARE(window.windowModality(), Qt::ApplicationModal);

    auto *state = window.findChild<QLabel *>(QStringLiteral("lineStateLabel"));
    QVERIFY(state);
    QCOMPARE(state->text(), QStringLiteral("ОСТАНОВ"));
    QCOMPARE(state->palette().color(QPalette::Active, QPalette::WindowText), QColor(0, 0, 0));
    QCOMPARE(window.findChild<QTextBrowser *>(QStringLiteral("errorTextBrowser"))->toPlainText(), QString());
    QCOMPARE(window.findChild<QTextBrowser *>(QStringLiteral("w250TextBrowser"))->toPlainText(), QString());

    auto *tabs = window.findChild<QTabWidget *>(QStringLiteral("lineTabWidget"));
    QCOMPARE(tabs->currentWidget()->objectName(), QStringLiteral("main_tab"));
    QCOMPARE(tabs->widget(1)->objectName(), QStringLiteral("doser_tab"));
    // 1054 against the window's 1024: at least 30 pixels of the tab widget's width lie outside the
    // window and are clipped.
    QCOMPARE(tabs->size(), QSize(1054, 600));

    // Indicators appear only when the doser reports work or an error.
    QVERIFY(window.findChild<QLabel *>(QStringLiteral("work_1"))->isHidden());
    // isVisible() would be false for any child here, because the window is not shown. isHidden()
    // tells a lamp that was hidden explicitly from one that would appear together with the window.
    QVERIFY(window.findChild<QLabel *>(QStringLiteral("error_1"))->isHidden());

    auto *notice = window.findChild<QMessageBox *>(QStringLiteral("messageBox"));
    QVERIFY(notice && !notice->isVisible());
    QCOMPARE(notice->textFormat(), Qt::RichText);
    auto *question = window.findChild<QMessageBox *>(QStringLiteral("taskQuestionBox"));
    QVERIFY(question && !question->isVisible());
    QCOMPARE(question->icon(), QMessageBox::Information);
    QCOMPARE(question->windowTitle(), QStringLiteral("сообщение"));
    QVERIFY(!window.findChild<QWidget *>(QStringLiteral("waitWindow"))->isVisible());
}

// The role is kept in the accessible name and the doser's bus address in the accessible
// description. Together they identify a field in any frame, while object names differ from frame
// to frame; lineOfThreeFrames relies on this.
void TestLine::widgetRoles_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("role");

    QTest::newRow("frame") << "doserGroupBox_1" << "1";
    for (int i = 1; i <= 5; ++i)
        QTest::addRow("unit %d", i) << QStringLiteral("weightlabel_%1").arg(i) << "2";
    QTest::newRow("hopper") << "weightInHopper_1" << "3";
    QTest::newRow("batch") << "taskWeight_1" << "4";
    QTest::newRow("portion") << "doseWeight_2" << "5";
    QTest::newRow("plus") << "doseFaultPlus_1" << "6";
    QTest::newRow("minus") << "doseFaultMinus_1" << "7";
    // The names do not tell the two apart: taskWeight_1 takes the batch weight (role 4), while
    // taskWeight_2 shows the weight already done (role 8).
    QTest::newRow("done") << "taskWeight_2" << "8";
    QTest::newRow("error") << "error_1" << "9";
    QTest::newRow("working") << "work_1" << "10";
}

void TestLine::widgetRoles()
{
    QFETCH(QString, name);
    QFETCH(QString, role);
    Line window;
    auto *widget = window.findChild<QWidget *>(name);
    QVERIFY(widget);
    QCOMPARE(widget->accessibleName(), role);
    // InitSystem has not run, so this address comes with the form's own frame, which belongs to
    // doser 1.
    QCOMPARE(widget->accessibleDescription(), QStringLiteral("1"));
}

void TestLine::widgetTexts_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");

    const QList<QPair<const char *, const char *>> rows = {
        {"notisLabel", "v 1.0"},
        {"stopButton", "останов"},
        {"startButton", "пуск"},
        {"clearErrorsButton", "обновить"},
        {"upDescrButton", ""},
        {"downDescrButton", ""},
        {"doserGroupBox_1", "компонент не задан"},
        {"weightlabel_1", "--"},
        {"weightlabel_5", "--"},
        {"work_1", ""},
        {"error_1", ""},
        {"label_5", "партия"},
        {"label_7", "порция"},
        {"label_1", "+"},
        {"label_8", "погрешность"},
        {"label_2", "-"},
        {"label_9", "в ковше"},
        {"label_35", "время мин"},
        {"label_6", "выполнено"},
        {"groupBox", ""},
        {"addComponentButton", "добавить компонент"},
        {"w250SettingsButton", "задать компонент"},
    };
    // The widget's name doubles as the row's tag, so a failure names the widget. fromUtf8 is
    // needed because the Cyrillic literals are plain UTF-8 bytes.
    for (const auto &row : rows)
        QTest::newRow(row.first) << QString::fromUtf8(row.first) << QString::fromUtf8(row.second);
}

void TestLine::widgetTexts()
{
    QFETCH(QString, name);
    QFETCH(QString, text);
    Line window;
    // Searched as a plain QObject because the rows mix classes. The casts below then pick the
    // accessor: doserGroupBox_1 is compared by title(), notisLabel by a button's text().
    QObject *widget = window.findChild<QObject *>(name);
    QVERIFY(widget);
    if (auto *button = qobject_cast<QAbstractButton *>(widget))
        QCOMPARE(button->text(), text);
    else if (auto *label = qobject_cast<QLabel *>(widget))
        QCOMPARE(label->text(), text);
    else if (auto *box = qobject_cast<QGroupBox *>(widget))
        QCOMPARE(box->title(), text);
    else
        QFAIL("unexpected class");
}

void TestLine::dateAndTimeTexts()
{
    QCOMPARE(LineController::dateText(QDate(2021, 3, 5)), QStringLiteral("2021.03.05"));
    // Seconds are cut off, not rounded: 09:07:59 gives 09:07, not 09:08.
    QCOMPARE(LineController::timeText(QTime(9, 7, 59)), QStringLiteral("09:07"));
    QCOMPARE(LineController::timeText(QTime(21, 45)), QStringLiteral("21:45"));

    Line window;
    // The date is taken on both sides of the call, so a run that crosses midnight still matches
    // one of the two.
    const QString before = LineController::dateText(QDate::currentDate());
    const QString date = window.GetCurrentDate();
    const QString after = LineController::dateText(QDate::currentDate());
    QVERIFY(date == before || date == after);
    // Only the shape is checked, since the minute may turn between two readings of the clock.
    QVERIFY(QRegularExpression(QStringLiteral("^\\d{2}:\\d{2}$")).match(window.GetCurrentTime()).hasMatch());
}

void TestLine::closeEventIsLoggedAndAccepted()
{
    Line window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Started once the window is up, so that output from building and showing it stays out of the
    // capture.
    StderrCapture capture;
    // close() returns true only if the close event was accepted.
    QVERIFY(window.close());
    const QByteArray written = capture.take();
    QVERIFY2(written.contains("\n Application is closed"), written.constData());
    QVERIFY(!window.isVisible());
}

// The slots defined further down still run: moc builds its table from the class declaration,
// wherever the bodies stand. The .moc include is needed because the Q_OBJECT class is declared in
// a .cpp file.
QTEST_MAIN(TestLine)
#include "tst_line.moc"

void TestLine::batchFieldOpensTheNumericKeyboard()
{
    Line window;
    window.show();
    auto *batch = window.findChild<LineEditEmbedded *>(QStringLiteral("taskWeight_1"));
    QVERIFY(batch);
    QCOMPARE(batch->protocol(), Command_Types::NONE_PROTOCOL);
    batch->setEnabled(true); // the line enables it once the doser is in the work
    batch->setText(QStringLiteral("100"));

    QSignalSpy entered(batch, &LineEditEmbedded::textEntered);
    // The click arrives only because the field was enabled above; a disabled widget gets no mouse
    // input.
    QTest::mouseClick(batch, Qt::LeftButton);
    // The keyboard is fetched from the class, not from the field, so the description and text
    // checked next show that this click loaded it with this field's data.
    Keyboard *keyboard = LineEditEmbedded::sharedKeyboard(Keyboard::NumericKeyboard);
    QVERIFY(keyboard->isVisible());
    QCOMPARE(keyboard->description(), QStringLiteral("Дозатор 1: общий вес партии."));
    QCOMPARE(keyboard->text(), QStringLiteral("100"));
    const QString shots = qEnvironmentVariable("BATCHPANEL_SCREENSHOT_DIR");
    if (!shots.isEmpty())
        keyboard->grab().save(shots + QStringLiteral("/keyboard-from-batch-field.png"));
    // Cancelling must not count as an entry: the field's textEntered signal stays silent.
    keyboard->reject();
    QCOMPARE(entered.size(), 0);

    // The displays take no keyboard at all.
    auto *hopper = window.findChild<LineEditEmbedded *>(QStringLiteral("weightInHopper_1"));
    QCOMPARE(hopper->keyboardType(), Keyboard::None);
}

// Switching pages needs neither a port nor a doser, so InitSystem is not called.
void TestLine::pageButtonsSwitchPages()
{
    Line window;
    window.show();
    auto *tabs = window.findChild<QTabWidget *>(QStringLiteral("lineTabWidget"));
    auto *toDoser = window.findChild<QPushButton *>(QStringLiteral("doserParametersButton"));
    auto *toMain = window.findChild<QPushButton *>(QStringLiteral("doserParametersButton_2"));
    QVERIFY(toDoser && toMain);
    QCOMPARE(toDoser->text(), QStringLiteral("параметры дозатора"));
    QCOMPARE(toMain->text(), QStringLiteral("главное меню"));
    QTest::mouseClick(toDoser, Qt::LeftButton);
    QCOMPARE(tabs->currentIndex(), 1);
    QTest::mouseClick(toMain, Qt::LeftButton);
    QCOMPARE(tabs->currentIndex(), 0);
    QVERIFY(window.findChild<QLabel *>(QStringLiteral("timeLabel")));
}

// A line of three: a frame per doser, the first the form's with its names,
// every field found by its role and its doser's bus address, names unique,
// one batch time for the line; an entry in a frame goes to its own doser.
void TestLine::lineOfThreeFrames()
{
    // Declared ahead of the window, since locals are destroyed in reverse order: the window goes
    // first, then the guard restores the environment, then the pseudo-terminal and the data
    // directories go.
    TemporaryDataRoots roots;
    PtyPair pty;
    QVERIFY(pty.isValid());
    qputenv("BATCHPANEL_COM1", pty.slavePath().toUtf8());
    qputenv("BATCHPANEL_DOSERS", "1,2,3");
    // A failing QVERIFY returns from the function at once. Without the guard, later tests would
    // inherit three dosers and the path of a terminal that is gone.
    const auto restore = qScopeGuard([] {
        qunsetenv("BATCHPANEL_DOSERS");
        qputenv("BATCHPANEL_COM1", "/nonexistent");
    });
    Line window;
    window.show();
    window.InitSystem();
    QCOMPARE(window.controller()->doserCount(), 3);

    QCOMPARE(window.findChild<QWidget *>(QStringLiteral("taskWeight_1"))->accessibleDescription(), QStringLiteral("1"));
    QCOMPARE(window.findChild<QWidget *>(QStringLiteral("doserGroupBox_1"))->accessibleDescription(), QStringLiteral("1"));
    // On the main page; each doser's parameter page is a page of its own.
    QSet<QString> names;
    for (QWidget *w : window.findChild<QWidget *>(QStringLiteral("main_tab"))->findChildren<QWidget *>()) {
        // Qt gives its internal child widgets names beginning with "qt_", and these repeat from
        // one widget to the next, so they are left out of the uniqueness check.
        if (w->objectName().isEmpty() || w->objectName().startsWith(QLatin1String("qt_")))
            continue;
        QVERIFY2(!names.contains(w->objectName()), qPrintable(w->objectName()));
        names << w->objectName();
    }
    for (int address = 1; address <= 3; ++address) {
        const QString id = QString::number(address);
        QGroupBox *frame = nullptr;
        for (QGroupBox *box : window.findChildren<QGroupBox *>())
            if (box->accessibleName() == QLatin1String("1") && box->accessibleDescription() == id)
                frame = box;
        QVERIFY(frame);
        QVERIFY(frame->isVisible());
        // geometry() is in the parent's coordinates and bottom() is top + height - 1, so a frame
        // may reach row 535 and column 519 at most.
        QVERIFY(frame->geometry().bottom() < 536 && frame->geometry().right() < 520);
        // Roles 2 (units) 3..8 (fields), 9 and 10 (lamps), all inside the doser's own frame.
        QMap<QString, int> roles;
        // findChildren leaves out the frame itself, so role 1 is not counted. A field carrying
        // another doser's address is not counted either, and its role then comes up short below.
        for (QWidget *w : frame->findChildren<QWidget *>())
            if (w->accessibleDescription() == id)
                ++roles[w->accessibleName()];
        QCOMPARE(roles.value(QStringLiteral("2")), 5);
        for (int role = 3; role <= 10; ++role)
            QVERIFY2(roles.value(QString::number(role)) == 1, qPrintable(QStringLiteral("doser %1 role %2").arg(address).arg(role)));
    }
    // The batch time is the line's: once, outside every frame, beside the message log.
    const QList<LineEditEmbedded *> times = window.findChildren<LineEditEmbedded *>(QStringLiteral("totalWorkTime"));
    QCOMPARE(times.size(), 1);
    // A frame's fields are direct children of its group box, so one look at the parent tells
    // whether the time field sits in a frame.
    QVERIFY(!qobject_cast<QGroupBox *>(times.first()->parentWidget()));
    QVERIFY(times.first()->isVisible());
    for (const char *kept : {"startButton", "stopButton", "lineStateLabel", "errorTextBrowser"})
        QVERIFY(window.findChild<QWidget *>(QLatin1String(kept))->isVisible());

    LineEditEmbedded *batch = nullptr;
    for (LineEditEmbedded *edit : window.findChildren<LineEditEmbedded *>())
        if (edit->accessibleName() == QLatin1String("4") && edit->accessibleDescription() == QLatin1String("2"))
            batch = edit;
    QVERIFY(batch);
    QVERIFY(batch->objectName() != QLatin1String("taskWeight_1"));
    batch->enterText(QStringLiteral("12.5"));
    // doserInfo() counts from 0 while bus addresses here start at 1: index 1 is doser 2. The next
    // line checks that doser 1 did not take the entry.
    QCOMPARE(window.controller()->doserInfo(1).taskWeight, 12.5);
    QCOMPARE(window.controller()->doserInfo(0).taskWeight, 0.0);
    QCOMPARE(batch->text(), QStringLiteral("12.5"));

    // Doser 2 left out of the batch by its frame's check box, and taken in again.
    auto *second = qobject_cast<QGroupBox *>(batch->parentWidget());
    QVERIFY(second && second->isCheckable() && second->isChecked());
    QVERIFY(window.controller()->doserInfo(1).included);
    second->setChecked(false);
    // setChecked() emits toggled() but not clicked(), which Qt keeps for the user's action. The
    // signal is therefore emitted by hand, after the state is set, in the order of a real click.
    emit second->clicked(false);
    QVERIFY(!window.controller()->doserInfo(1).included);
    QVERIFY(window.controller()->doserInfo(0).included);
    QVERIFY(!batch->isEnabled());
    second->setChecked(true);
    emit second->clicked(true);
    QVERIFY(window.controller()->doserInfo(1).included);
    QVERIFY(batch->isEnabled());

    // The doser tab shows one doser's parameter page, chosen by its bus address, and says whose.
    window.findChild<QTabWidget *>(QStringLiteral("lineTabWidget"))->setCurrentIndex(1);
    auto *choice = window.findChild<QPushButton *>(QStringLiteral("doserChoice_2"));
    QVERIFY(choice && choice->isVisible());
    // doser() takes an index, while the button's name carries the bus address: doserChoice_2
    // brings up doser(1).
    QVERIFY(window.doser(0)->isVisible() && !window.doser(1)->isVisible());
    QTest::mouseClick(choice, Qt::LeftButton);
    QVERIFY(!window.doser(0)->isVisible() && window.doser(1)->isVisible() && !window.doser(2)->isVisible());
    QVERIFY(choice->isChecked());
    auto *title = window.doser(1)->findChild<QLabel *>(QStringLiteral("doserNameInDoserSet_11"));
    QVERIFY2(title->text().contains(window.controller()->doserDevice(1)->name()), qPrintable(title->text()));
    QCOMPARE(window.controller()->doserDevice(1)->busAddress(), 2);
    const QRect column = window.findChild<QWidget *>(QStringLiteral("w250TextBrowser"))->geometry();
    QVERIFY(!column.intersects(choice->parentWidget()->geometry()));
}

// A frame after the first is the form's, whatever the first shows by the time
// its doser is made: the texts, the lamps and the keyboard's words its own.
void TestLine::laterFramesStartFromTheForm()
{
    TemporaryDataRoots roots;
    PtyPair pty;
    QVERIFY(pty.isValid());
    qputenv("BATCHPANEL_COM1", pty.slavePath().toUtf8());
    qputenv("BATCHPANEL_DOSERS", "1,2");
    const auto restore = qScopeGuard([] {
        qunsetenv("BATCHPANEL_DOSERS");
        qputenv("BATCHPANEL_COM1", "/nonexistent");
    });
    Line window;
    window.show();
    // The first frame as it looks once its doser has answered.
    window.findChild<QGroupBox *>(QStringLiteral("doserGroupBox_1"))->setTitle(QStringLiteral("мука"));
    // These values are planted before InitSystem makes the second frame. Had that frame been
    // copied from the first as it stands, "12.5", "3.2" and the lit lamp would turn up in it.
    window.findChild<QLineEdit *>(QStringLiteral("taskWeight_1"))->setText(QStringLiteral("12.5"));
    window.findChild<QLineEdit *>(QStringLiteral("weightInHopper_1"))->setText(QStringLiteral("3.2"));
    window.findChild<QLabel *>(QStringLiteral("weightlabel_1"))->setText(QStringLiteral("кг"));
    window.findChild<QLabel *>(QStringLiteral("work_1"))->show();
    window.InitSystem();
    QCOMPARE(window.controller()->doserCount(), 2);

    // A later frame's widgets keep the form's names behind a prefix with the bus address:
    // taskWeight_1 becomes doser2_taskWeight_1.
    auto *frame = window.findChild<QGroupBox *>(QStringLiteral("doser2_doserGroupBox_1"));
    QVERIFY(frame);
    QCOMPARE(frame->title(), QStringLiteral("компонент не задан"));
    QCOMPARE(frame->findChild<QLineEdit *>(QStringLiteral("doser2_taskWeight_1"))->text(), QString());
    QCOMPARE(frame->findChild<QLineEdit *>(QStringLiteral("doser2_weightInHopper_1"))->text(), QString());
    QCOMPARE(frame->findChild<QLabel *>(QStringLiteral("doser2_weightlabel_1"))->text(), QStringLiteral("--"));
    QVERIFY(frame->findChild<QLabel *>(QStringLiteral("doser2_work_1"))->isHidden());
    auto *batch = frame->findChild<LineEditEmbedded *>(QStringLiteral("doser2_taskWeight_1"));
    QCOMPARE(batch->description(), QStringLiteral("Дозатор 2: общий вес партии."));
}

// The window's dialogs and notices are its children and go with it.
void TestLine::windowOwnsItsDialogs()
{
    TemporaryDataRoots roots;
    PtyPair pty;
    QVERIFY(pty.isValid());
    qputenv("BATCHPANEL_COM1", pty.slavePath().toUtf8());
    const auto restore = qScopeGuard([] { qputenv("BATCHPANEL_COM1", "/nonexistent"); });
    // Held on the heap so that the test can destroy the window midway and then look at what is
    // left.
    auto window = std::make_unique<Line>();
    window->show();
    window->InitSystem();
    QList<QPointer<QWidget>> dialogs;
    for (const char *name : {"ComponentEditorClass", "W250SettingsClass", "kvel21testguiClass", "waitWindow",
                             "messageBox", "taskQuestionBox", "leftoverBox"}) {
        QWidget *dialog = nullptr;
        // Searches the application's top-level widgets, not the window's children, so a dialog
        // without a parent is still found and fails the ownership check below with its name.
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->objectName() == QLatin1String(name))
                dialog = w;
        QVERIFY2(dialog, name);
        QVERIFY2(dialog->isWindow(), name);
        QObject *owner = dialog->parent();
        // Climbs the whole parent chain, since a dialog may belong to a child of the window. With
        // no such link the climb ends at null and the check fails.
        while (owner && owner != window.get())
            owner = owner->parent();
        QVERIFY2(owner == window.get(), name);
        dialogs << dialog;
    }
    window.reset();
    // A QPointer becomes null when its object is destroyed, so a dialog that outlives the window
    // is caught without touching freed memory.
    for (const QPointer<QWidget> &dialog : std::as_const(dialogs))
        QVERIFY(dialog.isNull());
}
