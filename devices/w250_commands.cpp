// The W250's command set and its error and work-phase texts.
#include "w250.h"

#include "kvel21command.h"

#include <QCoreApplication>

namespace {

// Bit flags, so one row can ask for both lists: Poll | Check is 3, and buildCommandSet tests each
// bit by itself. A further flag needs the next free bit, 4.
enum ListFlags { NoList = 0, Poll = 1, Check = 2 };

// The rows of commandRows are initialised by position, so a field added or moved here shifts the
// meaning of every row unless the rows change with it. Code and param together form the key used
// for lookups and replies, code × 256 + param: 64/1 is 16385.
struct CommandRow
{
    quint8 code;
    quint8 param;
    // Only the starting type. When the doser answers 64/0, applyWeightDecimals overwrites it with
    // the decimals count, except where it is 4 or where the code is 80 to 95 other than 90 and 91.
    // With 3 decimals, 32/0 goes from 0 to 3, while 80/0 keeps its 2 and 36/0 its 4.
    int dataType;
    bool inRecipe;
    bool readOnUpdate; // false: execute-only, never read back
    // A combination of ListFlags. It is an int because | on two unscoped enumerators gives an int,
    // which does not convert back to the enum implicitly.
    int lists;
    // UTF-8 text. refuseReply names a parameter by the part before the first comma, so the words
    // that identify it must come first and a unit or qualifier after the comma.
    const char *description;
};

// Weight-valued rows start at 0 decimals; the doser's decimals answer sets them.
const CommandRow commandRows[] = {
    {0, 0, 0, false, true, Poll | Check, "вес"},
    {0, 1, 0, false, true, NoList, "набрано при последнем дозировании"},
    {0, 2, 4, false, true, NoList, "доз за смену"},
    {0, 3, 4, false, true, NoList, "вес за смену"},
    {0, 5, 4, false, true, NoList, "доз всего"},
    {0, 6, 4, false, true, NoList, "вес всего"},
    {0, 8, 0, false, true, Poll, "производительность, доз/мин"},
    {1, 1, 2, false, true, NoList, "версия ПО"},
    {17, 0, 4, false, false, NoList, "сбросить ошибку"},
    {30, 0, 4, false, false, NoList, "ошибка связи с подуровнем"},
    {32, 0, 0, true, true, NoList, "вес дозы НЕТТО,"},
    {33, 0, 0, true, true, NoList, "погрешность набора +,"},
    {34, 0, 0, true, true, NoList, "погрешность набора -,"},
    {36, 0, 4, false, false, NoList, "набрать вес"},
    {37, 0, 0, false, false, NoList, "набрать вес"},
    {38, 0, 4, false, false, NoList, "разгрузить ГПУ"},
    {40, 0, 4, false, false, NoList, "выполнить цикл"},
    {43, 0, 4, false, false, NoList, "стоп"},
    {44, 0, 0, false, true, NoList, "производительность"},
    {45, 0, 4, false, false, NoList, "сарт проходных весов, ДНД"},
    {47, 0, 4, false, false, NoList, "обнулить вес"},
    {48, 0, 4, false, false, NoList, "тестовый режим"},
    {49, 0, 4, true, true, NoList, "TRIAC1"},
    {50, 0, 4, true, true, NoList, "TRIAC2"},
    {51, 0, 4, true, true, NoList, "TRIAC3"},
    {52, 0, 4, true, true, NoList, "TRIAC4"},
    {53, 0, 4, true, true, NoList, "TRIAC5"},
    {54, 0, 4, true, true, NoList, "алгоритм дозирования"},
    {55, 0, 4, true, true, NoList, "режим работы шторки"},
    {56, 0, 4, true, true, NoList, "последовательность работ"},
    {57, 0, 4, true, true, NoList, "режим разгрузки"},
    {58, 0, 4, true, true, NoList, "контроль нуля"},
    {59, 0, 4, true, true, NoList, "контроль продукта"},
    {60, 0, 4, true, true, NoList, "режим проходных весов"},
    {61, 0, 4, true, true, NoList, "контроль производительности проходных весов"},
    {62, 0, 4, true, true, NoList, "сигнал готовности"},
    {63, 0, 4, true, true, NoList, "скорость набора дозы"},
    {64, 0, 4, false, true, NoList, "знаков после запятой, вес"},
    {64, 1, 4, false, true, NoList, "знаков после запятой, \"ИТОГ\""},
    {65, 0, 4, false, true, Poll | Check, "единица измерения веса"},
    {65, 1, 4, false, true, NoList, "единица измерения веса, \"ИТОГ\""},
    {66, 0, 0, false, true, NoList, "НПВ"},
    {67, 0, 0, false, true, NoList, "цена деления,"},
    {68, 0, 0, false, true, NoList, "эталонный вес,"},
    {71, 0, 4, false, true, Poll, "код АЦП"},
    {73, 0, 4, false, false, NoList, "ноль"},
    {74, 0, 4, false, false, NoList, "эталон"},
    {75, 0, 0, false, true, NoList, "критерий достоверности,"},
    {76, 0, 4, false, true, NoList, "частота среза фильтра"},
    {77, 0, 0, true, true, NoList, "порог обнаружения объекта"},
    {80, 0, 2, true, true, NoList, "время разгрузки, с."},
    {81, 0, 2, true, true, NoList, "побудитель набора ВКЛ, с."},
    {82, 0, 2, true, true, NoList, "побудитель набора ВЫКЛ, с."},
    {83, 0, 2, true, true, NoList, "побудитель разгрузки ВКЛ, с."},
    {84, 0, 2, true, true, NoList, "побудитель разгрузки ВЫКЛ, с."},
    {85, 0, 2, true, true, NoList, "длительность грубого набора, с."},
    {86, 0, 2, true, true, NoList, "длительность тех. операции 1, с."},
    {87, 0, 2, true, true, NoList, "длительность тех. операции 2, с."},
    {88, 0, 2, true, true, NoList, "период разгрузки проходных весов, с."},
    {89, 0, 2, true, true, NoList, "период автотары"},
    {90, 0, 0, true, true, NoList, "минимально допустимый вес (для разбраковщика)"},
    {91, 0, 0, true, true, NoList, "максимально допустимый вес (для разбраковщика)"},
    {92, 0, 1, true, true, NoList, "скорость движения ленты конвейера, %"},
    {93, 0, 2, true, true, NoList, "задержка перед удалением брака, сек"},
    {94, 0, 2, true, true, NoList, "длительность удаления брака, сек"},
    {95, 0, 4, true, true, NoList, "длительность измерения конвейера взвешивающего"},
    {96, 0, 0, true, true, NoList, "шторка закрывается на последних хххх г."},
    {97, 0, 0, true, true, NoList, "выкл. грубый набор на последних хххх г."},
    {98, 0, 4, true, true, NoList, "скорость подачи для штучного дозатора 0 - 255"},
    {99, 0, 4, false, false, NoList, "разгрузить всё"},
};

// The position is the error code: fillTexts counts from 0, so the first text is code 0 and the
// last is 21. A row inserted or removed in the middle renumbers all that follow. QT_TRANSLATE_NOOP
// only marks the literal for extraction; the lookup is done later by tr, whose context is the
// class name, hence "W250" in each row.
const char *const errorRows[] = {
    QT_TRANSLATE_NOOP("W250", "Нет связи"),
    QT_TRANSLATE_NOOP("W250", "Ошибка данных EEPROM калибровки или конфигурации"),
    QT_TRANSLATE_NOOP("W250", "Ошибка данных EEPROM параметров работы или рецепта"),
    QT_TRANSLATE_NOOP("W250", "Нет питания в силовых цепях"),
    QT_TRANSLATE_NOOP("W250", "Ошибка в номере компонента"),
    QT_TRANSLATE_NOOP("W250", "Нестабильны показания датчика веса"),
    QT_TRANSLATE_NOOP("W250", "Ошибка набора (погрешность выше предельно допустимой)"),
    QT_TRANSLATE_NOOP("W250", "Ошибка разгрузки (вес отличен от 0 свыше допуска)"),
    QT_TRANSLATE_NOOP("W250", "Нет подачи продукта (в течение тайм-аута)"),
    QT_TRANSLATE_NOOP("W250", "ГПУ не пустое (при попытке набора вес отличен от 0)"),
    QT_TRANSLATE_NOOP("W250", "Тайм-аут концевика открытия шиберной задвижки"),
    QT_TRANSLATE_NOOP("W250", "Тайм-аут концевика закрытия шиберной задвижки"),
    QT_TRANSLATE_NOOP("W250", "Уменьшение веса при наборе дозы"),
    QT_TRANSLATE_NOOP("W250", "Не зафиксирована тара (при фиксации по команде)"),
    QT_TRANSLATE_NOOP("W250", "Мало продукта"),
    QT_TRANSLATE_NOOP("W250", "Низкое давление"),
    QT_TRANSLATE_NOOP("W250", "Выход управляющего сигнала за диапазон 0-100%"),
    QT_TRANSLATE_NOOP("W250", "Большой перерасход (жидкости)"),
    QT_TRANSLATE_NOOP("W250", "Низкая производительность (проходные весы)"),
    QT_TRANSLATE_NOOP("W250", "Нет готовности от контроллера штучного дозатора"),
    QT_TRANSLATE_NOOP("W250", "Контроллер SMART штучного дозатора не отвечает (нет готовности)"),
    QT_TRANSLATE_NOOP("W250", "Ошибка работы с АЦП"),
};

// Numbered by position like errorRows, but counted separately. The "--" row keeps place 5
// occupied, so that the text after it stays at code 6.
const char *const stateRows[] = {
    QT_TRANSLATE_NOOP("W250", "готов к работе"),
    QT_TRANSLATE_NOOP("W250", "фиксация тары, вкл/выкл дистанцеров"),
    QT_TRANSLATE_NOOP("W250", "измерение веса перед дозированием"),
    QT_TRANSLATE_NOOP("W250", "измерение веса после дозирования"),
    QT_TRANSLATE_NOOP("W250", "набор дозы"),
    QT_TRANSLATE_NOOP("W250", "--"),
    QT_TRANSLATE_NOOP("W250", "открытие шиберной заслонки набора"),
    QT_TRANSLATE_NOOP("W250", "закрытие шиберной заслонки набора"),
    QT_TRANSLATE_NOOP("W250", "разгрузка дозы"),
    QT_TRANSLATE_NOOP("W250", "открытие шиберной заслонки разгрузки"),
    QT_TRANSLATE_NOOP("W250", "закрытие шиберной заслонки разгрузки"),
    QT_TRANSLATE_NOOP("W250", "работа остановлена"),
    QT_TRANSLATE_NOOP("W250", "пауза, нет разрешения работы"),
    QT_TRANSLATE_NOOP("W250", "ожидание времени периода"),
    QT_TRANSLATE_NOOP("W250", "конвейер включен"),
    QT_TRANSLATE_NOOP("W250", "подгрузка продукта"),
    QT_TRANSLATE_NOOP("W250", "дозирование продукта (жидкость)"),
    QT_TRANSLATE_NOOP("W250", "доливка продукта (жидкость)"),
    QT_TRANSLATE_NOOP("W250", "работа по-среднему (жидкость)"),
    QT_TRANSLATE_NOOP("W250", "открытие шибера"),
    QT_TRANSLATE_NOOP("W250", "закрытие шибера"),
    QT_TRANSLATE_NOOP("W250", "разгрузка бункера"),
};

} // namespace

// Builds the descriptors anew from commandRows and forgets what depended on the old ones. The old
// Command objects are deleted here, so no pointer to one may be used after the call. The base
// class version does nothing; the W250 constructor calls this one itself.
void W250::buildCommandSet()
{
    setTableName(QString());
    // The lists refer to commands that commandSet owns, so they are emptied before the objects are
    // deleted.
    permanentDataCommands.clear();
    checkCommands.clear();
    unreadCommands.clear();
    qDeleteAll(commandSet);
    // qDeleteAll deletes the objects but leaves their pointers in the container.
    commandSet.clear();
    // The new descriptors are back at the table's types. handleReply realigns them only if the
    // decimals are unknown or differ: were this flag left true, a doser that said 2 before and
    // says 2 again would leave the weights packed with 0 decimals. The value itself stays, so
    // weightDecimals still returns the last count.
    decimalsValue.known = false;
    // Until 66/0 is answered again, maxCapacity gives 0 and checkWeight bounds a dose by the
    // wire's mantissa instead: 8388.607 with 3 decimals.
    capacityValue = {};
    divisionValue = {};
    // An out-of-range answer already reported will be reported once more after a rebuild.
    refusedReplies.clear();

    for (const CommandRow &row : commandRows) {
        // The captions are passed on without tr, so a change of language does not alter them.
        KVEL21Command *command = addCommand(row.code, row.param, row.inRecipe, 0, 0, 0, row.dataType,
                                            KVEL21Command::UNCNOWNCOMANDTYPE, 0,
                                            QString::fromUtf8(row.description));
        // A row can only switch reading off; true leaves the descriptor as addCommand made it.
        if (!row.readOnUpdate)
            command->readOnUpdate = false;
        // Two independent tests, since a row may belong to both lists, as 0/0 and 65/0 do; both
        // then get the same descriptor.
        if (row.lists & Poll)
            addPermanentDataCommand(command);
        if (row.lists & Check)
            addCheckCommand(command);
    }
}

// tr translates at the moment of the call, so the stored texts stay in that language until
// retranslate runs this again with the same codes.
void W250::fillTexts()
{
    int code = 0;
    for (const char *text : errorRows)
        addErrorText(code++, tr(text));
    // States have their own numbering; without the restart the first one would get code 22.
    code = 0;
    for (const char *text : stateRows)
        addStateText(code++, tr(text));
}
