/*
 * Checks how the text of the doser list setting becomes addresses or a refusal, one table row per
 * text. A list is taken whole or not at all: a single bad item leaves no addresses.
 */
#include "doserlist.h"

#include <QTest>

class TestDoserList : public QObject
{
    Q_OBJECT
private slots:
    void listsAndRefusals_data();
    void listsAndRefusals();
};

void TestDoserList::listsAndRefusals_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QList<int>>("addresses");
    QTest::addColumn<QString>("why"); // the reason in the refusal; empty: taken

    // An unset list is not refused but stands for a single doser at address 1.
    QTest::newRow("unset: today's line") << "" << QList<int>{1} << "";
    QTest::newRow("one") << "5" << QList<int>{5} << "";
    // Spaces are dropped and the order is kept, not sorted.
    QTest::newRow("three in their order") << " 3, 1 ,2" << QList<int>{3, 1, 2} << "";
    QTest::newRow("four") << "1,2,3,31" << QList<int>{1, 2, 3, 31} << "";
    QTest::newRow("five") << "1,2,3,4,5" << QList<int>{} << "дозаторов больше 4";
    QTest::newRow("repeated") << "1,2,1" << QList<int>{} << "адрес 1 повторяется";
    // 0 and 32 lie just outside the range, while the row "four" shows that 31 is still taken.
    QTest::newRow("zero") << "0,2" << QList<int>{} << "адрес 0 вне 1..31";
    QTest::newRow("32") << "1,32" << QList<int>{} << "адрес 32 вне 1..31";
    QTest::newRow("not a number") << "1,a" << QList<int>{} << "«a» не адрес";
    QTest::newRow("empty item") << "1,,2" << QList<int>{} << "«» не адрес";
}

void TestDoserList::listsAndRefusals()
{
    QFETCH(QString, text);
    QFETCH(QList<int>, addresses);
    QFETCH(QString, why);
    const DoserListSetting setting = doserListSetting(text);
    QCOMPARE(setting.addresses, addresses);
    if (why.isEmpty()) {
        QVERIFY(setting.refusal.isEmpty());
    } else {
        // Only the reason is matched, so the wording around it may change, but the closing words
        // must stay.
        QVERIFY2(setting.refusal.contains(why), qPrintable(setting.refusal));
        QVERIFY(setting.refusal.endsWith(QStringLiteral("дозаторы не подключены")));
    }
}

QTEST_GUILESS_MAIN(TestDoserList)
#include "tst_doserlist.moc"
