// The clock, the help button and the page-switch button.

#include "helpbutton.h"
#include "myhelp.h"
#include "tabshowbuttonembedded.h"
#include "timelabel.h"
#include "touchtest.h"

#include <QPointer>
#include <QProcess>
#include <QTabWidget>
#include <QTimer>
#include <QtTest>

using namespace touchtest;

// Exercises a clock label, a help button and a page-switch button through simulated presses and
// releases. Each test builds its widgets under m_window, and cleanup() deletes that window after
// each test function and data row. The clock also has state outside the window: a shared timer,
// the process of the tool it starts and the environment variable that names the tool's command.
// cleanup() therefore kills a running tool and clears the variable, so one test's tool cannot be
// mistaken for the next one's.
class tst_ClockHelpTab : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void clocksShareOneTimer();
    void missingToolIsReported();
    void secondTouchRestartsTool();
    void otherButtonsDoNothing();
    void helpDialog_data();
    void helpDialog();
    void tabButtonFindsLaterTabWidget();
    void tabButtonWithoutMatch();

private:
    QWidget *m_window = nullptr;
};

void tst_ClockHelpTab::initTestCase()
{
    Q_INIT_RESOURCE(resources);
}

void tst_ClockHelpTab::cleanup()
{
    delete m_window;
    m_window = nullptr;
    // The tool can outlive the window: "sleep 30" would still be running when the next test asks
    // whether a process exists. The wait is capped at 3 seconds.
    if (QProcess *tool = TimeLabel::toolProcess()) {
        tool->kill();
        tool->waitForFinished(3000);
    }
    qunsetenv("BATCHPANEL_DATETIME_TOOL");
}

void tst_ClockHelpTab::clocksShareOneTimer()
{
    m_window = new QWidget;
    auto *first = new TimeLabel(m_window);
    auto *second = new TimeLabel(m_window);
    QTimer *timer = TimeLabel::sharedTimer();
    QVERIFY(timer->isActive());
    QCOMPARE(timer->interval(), 500);
    QCOMPARE(m_window->findChildren<QTimer *>().size(), 0);
    // Neither label starts with text in the dd:dd form, so a match proves that the one timer
    // rewrote both. The 1000 ms limit leaves room for two 500 ms periods.
    first->setText(QStringLiteral("--"));
    second->setText(QStringLiteral("--"));
    const QRegularExpression hhmm(QStringLiteral("^\\d\\d:\\d\\d$"));
    QTRY_VERIFY_WITH_TIMEOUT(hhmm.match(first->text()).hasMatch() && hhmm.match(second->text()).hasMatch(), 1000);

    // A form's placeholder never shows: the clock reads the time when it appears.
    timer->stop();
    // With the timer stopped, only the showing of the window can replace this text.
    first->setText(QStringLiteral("placeholder"));
    m_window->show();
    QVERIFY(hhmm.match(first->text()).hasMatch());
    // The timer is reached through a static accessor and not owned by this window, so it goes back
    // to its 500 ms period for the tests that follow.
    timer->start(500);
}

void tst_ClockHelpTab::missingToolIsReported()
{
    qputenv("BATCHPANEL_DATETIME_TOOL", "/nonexistent/batchpanel-datetime --now");
    QCOMPARE(TimeLabel::dateTimeToolCommand(), QStringLiteral("/nonexistent/batchpanel-datetime --now"));
    m_window = new QWidget;
    auto *clock = new TimeLabel(m_window);
    m_window->show();
    QElapsedTimer spent;
    spent.start();
    tap(clock);
    QVERIFY(spent.elapsed() < 1000); // the panel does not wait for the tool
    QMessageBox *box = nullptr;
    // The failure is reported after tap() has returned, so the event loop has to run until the box
    // turns up; box is assigned anew on each try.
    QTRY_VERIFY((box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) != nullptr);
    QCOMPARE(box->windowTitle(), QStringLiteral("сообщение"));
    QVERIFY(box->text().contains("/nonexistent/batchpanel-datetime"));
    // The guard turns null only when the box is destroyed, so the check below proves deletion, not
    // just hiding.
    QPointer<QMessageBox> guard(box);
    box->button(QMessageBox::Ok)->click();
    QTRY_VERIFY(guard.isNull());
    QVERIFY(!TimeLabel::toolProcess());
}

void tst_ClockHelpTab::secondTouchRestartsTool()
{
    qputenv("BATCHPANEL_DATETIME_TOOL", "sleep 30");
    m_window = new QWidget;
    auto *clock = new TimeLabel(m_window);
    tap(clock);
    // Guarded pointers, because the second tap may delete the first process and a raw pointer
    // would then dangle.
    QPointer<QProcess> first = TimeLabel::toolProcess();
    QVERIFY(first);
    // The first tool must really be running before the second tap, or the test would not cover
    // replacing a live process.
    QTRY_COMPARE(first->state(), QProcess::Running);
    tap(clock);
    QPointer<QProcess> second = TimeLabel::toolProcess();
    QVERIFY(second && second != first);
    QTRY_VERIFY(first.isNull() || first->state() == QProcess::NotRunning);
    QTRY_COMPARE(second->state(), QProcess::Running);
}

void tst_ClockHelpTab::otherButtonsDoNothing()
{
    qputenv("BATCHPANEL_DATETIME_TOOL", "sleep 30");
    m_window = new QWidget;
    auto *clock = new TimeLabel(m_window);
    QTest::mouseClick(clock, Qt::RightButton);
    QVERIFY(!TimeLabel::toolProcess());
}

void tst_ClockHelpTab::helpDialog_data()
{
    QTest::addColumn<QString>("html");
    QTest::addColumn<QString>("plain");
    QTest::newRow("rich text") << "<b>Вес дозы</b><br>в килограммах" << "Вес дозы\nв килограммах";
    QTest::newRow("empty") << "" << "";
}

void tst_ClockHelpTab::helpDialog()
{
    QFETCH(QString, html);
    QFETCH(QString, plain);
    m_window = new QWidget;
    auto *button = new HelpButton(m_window);
    QVERIFY(button->setProperty("helpText", html));
    MyHelp *help = button->helpDialog();
    QVERIFY(help->parent() == nullptr);
    QCOMPARE(help->objectName(), QStringLiteral("helpForm"));
    QCOMPARE(help->size(), QSize(550, 550));
    // QRect built from two points includes both corners, so this is 548 wide and 491 high,
    // starting at (1, 1).
    QCOMPARE(help->helpText->geometry(), QRect(QPoint(1, 1), QPoint(548, 491)));
    QCOMPARE(help->helpText->font().pointSize(), 14);
    QVERIFY(help->helpText->isReadOnly());
    QCOMPARE(help->closeBtn->focusPolicy(), Qt::NoFocus);
    QVERIFY(help->helpText->styleSheet().contains("width: 40px"));
    QVERIFY(help->isModal());
    QCOMPARE(help->windowTitle(), QStringLiteral(" "));
    QTest::mousePress(button, Qt::LeftButton);
    QVERIFY(!help->isVisible());
    QTest::mouseRelease(button, Qt::LeftButton);
    QVERIFY(help->isVisible());
    QCOMPARE(help->helpText->toPlainText(), plain);
    tap(help->closeBtn);
    QVERIFY(!help->isVisible());
}

void tst_ClockHelpTab::tabButtonFindsLaterTabWidget()
{
    m_window = new QWidget;
    auto *button = new TabShowButtonEmbedded(m_window);
    QCOMPARE(button->focusPolicy(), Qt::NoFocus);
    QVERIFY(button->setProperty("tabWidgetObjectName", QStringLiteral("tabWidget")));
    QVERIFY(button->setProperty("tabNumber", 1));
    QVERIFY(!button->tabWidget()); // not built yet
    auto *tabs = new QTabWidget(m_window);
    tabs->setObjectName(QStringLiteral("tabWidget"));
    // The first page added becomes current, so the later change to index 1 can only come from the
    // button.
    tabs->addTab(new QWidget, QStringLiteral("главное меню"));
    tabs->addTab(new QWidget, QStringLiteral("параметры дозатора"));
    QCOMPARE(tabs->currentIndex(), 0);
    QTest::mousePress(button, Qt::LeftButton);
    QCOMPARE(tabs->currentIndex(), 0);
    QTest::mouseRelease(button, Qt::LeftButton);
    QCOMPARE(tabs->currentIndex(), 1);
    QCOMPARE(button->tabWidget(), tabs);
}

void tst_ClockHelpTab::tabButtonWithoutMatch()
{
    m_window = new QWidget;
    auto *button = new TabShowButtonEmbedded(m_window);
    auto *tabs = new QTabWidget(m_window);
    tabs->setObjectName(QStringLiteral("tabWidget"));
    tabs->addTab(new QWidget, QStringLiteral("0"));
    tabs->addTab(new QWidget, QStringLiteral("1"));
    button->setTabNumber(1);
    tap(button); // no name: finds nothing
    QCOMPARE(tabs->currentIndex(), 0);
    button->setTabWidgetObjectName(QStringLiteral("otherTabs"));
    tap(button);
    QCOMPARE(tabs->currentIndex(), 0);
    tabs->setObjectName(QStringLiteral("otherTabs")); // tried again on the next release
    tap(button);
    QCOMPARE(tabs->currentIndex(), 1);
}

QTEST_MAIN(tst_ClockHelpTab)
#include "tst_clockhelptab.moc"
