#pragma once

#include "device.h"
#include "doserinfo.h"
#include "batchstore.h"
#include "storeworker.h"
#include "portionlog.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <functional>

class KVEL21Device;
class W250;

// The line a doser's cycle works in: the batch open now and its store; its
// requests go out in the kernel's turn (after a parameter walk, behind the
// operator's writes), each answer to its own completion; and whether another
// doser paused the line in this pass.
class CycleLine
{
public:
    virtual QString currentTask() const = 0;
    virtual StoreWorker &store() const = 0;
    // The store refused a write of the cycle's, for this reason.
    virtual void storeRefused(const QString &why) = 0;
    virtual void read(KVEL21Device *doser, quint8 code, quint8 param, const DeviceAnswerThen &then) = 0;
    virtual void write(KVEL21Device *doser, quint8 code, quint8 param, double value, int decimals,
                       const DeviceAnswerThen &then) = 0;
    virtual bool pausedThisPass() const = 0;

protected:
    ~CycleLine() = default;
};

// One doser in the batch: its record, its portion cycle and its own reads,
// orders and unloads, acting only on their typed completions (answered with
// the value, no answer). What the line must know or do comes out as signals.
class DoserCycle : public QObject
{
    Q_OBJECT
public:
    using Done = std::function<void()>;
    enum class Count { Counted, NotYet, NotMade };
    using CountThen = std::function<void(Count)>;
    // How the hoppers stand after a stop: settled is false while a doser
    // still doses, unloads or has not answered (then silent); uncounted while
    // a portion of the batch is not counted yet.
    struct SettleState
    {
        bool settled = true;
        bool silent = false;
        bool uncounted = false;
    };

    // The next portion: what remains spread over one portion more than the
    // whole portion weights it holds, so no portion exceeds doseWeight.
    static double portionWeightFor(double remaining, double doseWeight, double *portions = nullptr);

    // Owns the doser from here on.
    DoserCycle(W250 *doser, CycleLine &line, const QElapsedTimer &lineClock, QObject *parent = nullptr);
    ~DoserCycle() override;

    W250 *doser() const { return m_doser; }
    DoserInfo &record() { return m_record; }
    const DoserInfo &record() const { return m_record; }

    // An operator's stop: what the hopper holds is counted as the hopper at the stop.
    void setSettlingAtStop(bool settling) { m_settlingAtStop = settling; }
    // The batch is closed unfinished: what the hopper holds goes where the operator says.
    void setAbandoning(bool abandoning) { m_abandoning = abandoning; }

    // A batch started or taken up again: no unload or dose read of before is under way.
    void restartTries();
    // This pass's own read of the hopper (0/0).
    void takeWeight(const DeviceAnswer &weight);
    // The doser's phase has run out and it is idle: the next step of its portion.
    void work(const Done &done);
    // Marks the doser done with the batch once what it counted reaches the batch weight.
    bool finishIfDone();
    void handleToleranceError(const std::function<void(bool standing)> &then);
    void settle(const SettleState &state, const std::function<void(const SettleState &)> &then);
    // Writes the counts the store has not taken yet, one write at a time;
    // then, if given, learns whether every count is stored now.
    void saveCounts(const std::function<void(bool stored)> &then = {});
    // Counts the store refused before a restart, as its journal kept them:
    // the record holds them again, and the line waits for the store to take them.
    void keepUnsaved(double doneWeight, int hopperState, const QList<PortionCount> &counts);
    // No count waits for the store: none refused, none under way.
    bool countsStored() const { return m_record.unsavedPortions.isEmpty() && !m_countWriting; }
    // The store refused the last write of the counts.
    bool countsRefused() const { return m_record.unsaved; }
    // The operator's answer to leftoverQuestionRaised.
    void answerLeftover(bool intoBatch);

signals:
    // A line for the message log and the doser's column.
    void messageShown(const QString &text);
    // The batch cannot go on without the operator: the line pauses, saying why.
    void pauseAsked(const QString &text);
    void portionCounted(double weight, const PortionRow &row);
    // The hopper holds material that is not the batch's own count: into the
    // batch or to waste? The cycle waits for answerLeftover().
    void leftoverQuestionRaised(const QString &text);
    void errorIndicatorChanged(bool shown);

private:
    enum class LeftoverWay { Waiting, IntoBatch, Waste };

    StoreWorker &store() const { return m_line.store(); }
    QString batch() const { return m_line.currentTask(); }
    // A write of the record whose failure is logged with prefix.
    void storeWrite(std::function<bool(BatchStore &)> write, const char *prefix);
    void writeCounts(const char *prefix);
    void countsWritten(int sent, bool ok, const QString &why, const PortionRow &last, const char *prefix);
    void showAndLog(const QString &text);
    void readCounter(const std::function<void(bool answered, qint64 counter)> &then);
    void countOrderedPortion(const CountThen &then);
    void countPendingAtResume(const CountThen &then);
    Count countFromHopper(const QString &why);
    void addToBatch(double weight, const char *prefix, PortionCountedBy by, qint64 counter = -1);
    void countDose(double made, qint64 counter);
    bool doseBelievable(double made) const;
    void confirmDose(qint64 counter, double made, const CountThen &then);
    LeftoverWay leftoverWay(const QString &text);
    void orderPortion(const Done &done);
    void sendOrder(const StoreAnswer &stored, W250 *doser, int decimals, double portion, double portions,
                   qint64 counter, const Done &done);
    void unloadHopper(const Done &done);
    void confirmUnload(const Done &done, const Done &confirmed);

    static constexpr int doseReadLimit = 3;   // reads of a last dose far off its order before the line stops
    static constexpr int unloadTryLimit = 3;  // unloads sent again for a hopper that stays full
    static constexpr int unloadWaitMs = 1000; // an idle doser's hopper still full this long after an unload: sent again

    W250 *m_doser;
    CycleLine &m_line;
    const QElapsedTimer &m_clock;
    DoserInfo m_record;
    bool m_settlingAtStop = false;
    bool m_abandoning = false;
    bool m_countWriting = false; // a write of the counts is with the store
    int m_unpublished = 0;       // the last counts of unsavedPortions, not told to the plant yet
    QList<std::function<void(bool)>> m_countWaiters;
};
