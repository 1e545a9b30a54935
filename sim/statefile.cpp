/*
 * Stores the dosers' persistent parameters and unload counters as text, one "key value" pair per
 * line. Loading applies each usable line and counts the others, so damage costs only the lines it
 * hits, and a false result may still leave values loaded. With several dosers a "doser ADDRESS"
 * line directs the lines after it; lines before the first such line go to the first doser. Saving
 * sends both forms through one writer that replaces the file in a single step.
 */
#include "statefile.h"

#include "dosermodel.h"
#include "w250commandtable.h"

#include <QFile>
#include <QLocale>
#include <QSaveFile>
#include <QTextStream>

#include <cmath>
#include <functional>

namespace {
constexpr qint64 maxStateFileSize = 64 * 1024; // far above what the table needs
// The simulator's own counters: words, never a code/param of the doser.
constexpr char unloadsKey[] = "unloads";
constexpr char unloadedKey[] = "unloaded";
constexpr char doserKey[] = "doser"; // starts the lines of one doser of several
}

namespace {

// Gathered while reading, because the model takes both counters in one call at the end.
struct Counters
{
    // A file from before the counters were kept leaves them at 0.
    int unloads = 0;
    double unloaded = 0;
};

// One line of a doser's part of the file; false when it is unusable.
bool applyStateLine(DoserModel &model, const QList<QByteArray> &fields, Counters &counters)
{
    bool ok = false;
    if (fields.value(0) == unloadsKey) {
        const int n = fields.value(1).toInt(&ok);
        // value() gives an empty field where one is missing, so a short line fails the conversion.
        // The size test refuses extra fields, as in "unloads 3 4".
        if (fields.size() != 2 || !ok || n < 0)
            return false;
        counters.unloads = n;
        return true;
    }
    if (fields.value(0) == unloadedKey) {
        const double w = fields.value(1).toDouble(&ok);
        // "nan" and "inf" convert without error, so they are refused here. A negative sum is
        // allowed, unlike a negative count.
        if (fields.size() != 2 || !ok || !std::isfinite(w))
            return false;
        counters.unloaded = w;
        return true;
    }
    // "12/3 4.5" gives code 12, param 3 and value 4.5; "12 4.5" and "1/2/3 4.5" fail on the size
    // of key.
    const QList<QByteArray> key = fields.value(0).split('/');
    bool okCode = false, okParam = false, okValue = false;
    const int code = key.value(0).toInt(&okCode);
    const int param = key.value(1).toInt(&okParam);
    const double v = fields.value(1).toDouble(&okValue);
    // setStoredValue() stands last, so the model is touched only when the whole line has parsed;
    // if it refuses, the line counts as unusable.
    return fields.size() == 2 && key.size() == 2 && okCode && okParam && okValue && model.setStoredValue(code, param, v);
}

void writeDoser(QTextStream &out, const DoserModel &model)
{
    out << "# w250sim doser parameters: code/param value\n";
    // Only table entries marked persistent are written. Numbers go out as ready text because a
    // QTextStream would round a double to six digits.
    for (int i = 0; i < w250CommandCount(); ++i) {
        const W250CommandInfo &c = w250Command(i);
        if (c.persistent)
            out << c.code << '/' << c.param << ' ' << QString::number(model.storedValue(c.code, c.param), 'g', 15) << '\n';
    }
    out << "# w250sim's own counters\n";
    out << unloadsKey << ' ' << model.unloadCount() << '\n';
    // Shortest text that reads back exactly: tests compare the sum, not a display.
    out << unloadedKey << ' ' << QString::number(model.unloadedWeight(), 'g', QLocale::FloatingPointShortest) << '\n';
}

// The file is written whole or not at all.
bool writeStateFile(const QString &path, QString *message, const std::function<void(QTextStream &)> &write)
{
    // QSaveFile writes to a temporary file and renames it in commit(), so a failure leaves the old
    // file in place.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *message = QStringLiteral("state file %1 cannot be written (%2)").arg(path, file.errorString());
        return false;
    }
    QTextStream out(&file);
    write(out);
    // The stream holds text in its own buffer; without this, the end of the file would be missing
    // at commit().
    out.flush();
    if (!file.commit()) {
        *message = QStringLiteral("state file %1 cannot be written (%2)").arg(path, file.errorString());
        return false;
    }
    return true;
}

} // namespace

bool loadDoserState(DoserModel &model, const QString &path, QString *message)
{
    // Address 1 matters only if the file has doser lines: then just the part of doser 1 is loaded
    // and the others count as unusable. A file without them goes to this model whatever its
    // address was.
    return loadDoserStates({{1, &model}}, path, message);
}

bool saveDoserState(const DoserModel &model, const QString &path, QString *message)
{
    return writeStateFile(path, message, [&model](QTextStream &out) { writeDoser(out, model); });
}

bool loadDoserStates(const QList<AddressedDoser> &dosers, const QString &path, QString *message)
{
    QFile file(path);
    // Also the case on a first start with a new path; the models are left as they are.
    if (!file.exists()) {
        *message = QStringLiteral("state file %1 does not exist, factory values").arg(path);
        return false;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        *message = QStringLiteral("state file %1 cannot be read (%2), factory values").arg(path, file.errorString());
        return false;
    }
    // Checked before readAll(), and scaled by the number of dosers: three may use 192 KiB.
    if (file.size() > maxStateFileSize * qMax(1, int(dosers.size()))) {
        *message = QStringLiteral("state file %1 is too large, factory values").arg(path);
        return false;
    }
    int bad = 0;
    QList<Counters> counters(dosers.size());
    // Index of the doser the next lines belong to; -1 means they belong to none.
    int current = dosers.isEmpty() ? -1 : 0;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray &raw : lines) {
        // Also strips a carriage return, so files with CRLF line ends load.
        const QByteArray line = raw.trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.value(0) == doserKey) {
            bool ok = false;
            const int address = fields.value(1).toInt(&ok);
            // Cleared first, so that the values of an unknown address do not land on the doser
            // before it. With dosers 1 and 2, "doser 3" and ten value lines add 11 to bad.
            current = -1;
            for (int i = 0; i < dosers.size(); ++i)
                if (ok && fields.size() == 2 && dosers.at(i).address == address)
                    current = i;
            if (current < 0)
                ++bad;
            continue;
        }
        if (current < 0 || !applyStateLine(*dosers.at(current).model, fields, counters[current]))
            ++bad;
    }
    for (int i = 0; i < dosers.size(); ++i) {
        // Done for every doser; one without counter lines gets 0.
        dosers.at(i).model->setUnloadCounters(counters.at(i).unloads, counters.at(i).unloaded);
        // Loading is no change worth saving, so the mark it may have left is taken and dropped.
        dosers.at(i).model->takePersistentChange();
    }
    if (bad > 0) {
        *message = QStringLiteral("state file %1: %2 unusable line(s) left at factory values").arg(path).arg(bad);
        return false;
    }
    return true;
}

bool saveDoserStates(const QList<AddressedDoser> &dosers, const QString &path, QString *message)
{
    return writeStateFile(path, message, [&dosers](QTextStream &out) {
        for (const AddressedDoser &doser : dosers) {
            // A single doser's file carries no address, so it still loads after that doser is
            // given another one.
            if (dosers.size() > 1)
                out << doserKey << ' ' << doser.address << '\n';
            writeDoser(out, *doser.model);
        }
    });
}
