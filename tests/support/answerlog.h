#pragma once

#include "kvel21link.h"

#include <QList>
#include <QObject>
#include <QStringList>

class QThread;

// The answers to the requests a test queues on a link, as a caller gets
// them: in the caller's thread, in the order they came. The log is the
// requests' context: once it is gone, nothing more reaches it.
class AnswerLog : public QObject
{
public:
    // request() with this log as the context and its completion.
    int send(KVEL21Link &link, const KVEL21DataPacket &packet,
             KVEL21Link::RequestOptions options = KVEL21Link::Plain);
    KVEL21Completion completion();

    // Waits until count answers are in and gives stragglers a moment to show;
    // true when there are exactly count. The bound only keeps a broken run
    // from hanging.
    bool settle(int count, int timeoutMs = 10000);

    int size() const { return int(answers.size()); }
    const KVEL21Answer &at(int i) const { return answers.at(i); }
    const KVEL21Answer &last() const { return answers.last(); }
    void clear();

    // The blocks of an answer that are packets, and their positions.
    static QList<KVEL21DataPacket> packets(const KVEL21Answer &answer);
    static QList<quint32> positions(const KVEL21Answer &answer);
    // The operator messages of an answer in order: the request's own, then
    // those of blocks that did not decode.
    static QStringList messages(const KVEL21Answer &answer);

    QList<KVEL21Answer> answers;
    QList<QThread *> threads;
};
