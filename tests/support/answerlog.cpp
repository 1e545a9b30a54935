/*
 * Collects the answers a link gives to its completion and lets a test wait for them. Each answer
 * is appended together with the thread it arrived on, so the two lists share their indexes. The
 * static helpers sort an answer's blocks by whether their error text is empty.
 */
#include "answerlog.h"

#include <QElapsedTimer>
#include <QTest>
#include <QThread>

int AnswerLog::send(KVEL21Link &link, const KVEL21DataPacket &packet, KVEL21Link::RequestOptions options)
{
    return link.request(packet, this, completion(), options);
}

KVEL21Completion AnswerLog::completion()
{
    return [this](const KVEL21Answer &answer) {
        answers.append(answer);
        threads.append(QThread::currentThread());
    };
}

bool AnswerLog::settle(int count, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (size() < count && clock.elapsed() < timeoutMs)
        QTest::qWait(5);
    // This wait runs even when count is already reached: an extra answer then makes size() differ
    // and the result false, and settle(0) checks for silence.
    QTest::qWait(30);
    return size() == count;
}

void AnswerLog::clear()
{
    answers.clear();
    threads.clear();
}

QList<KVEL21DataPacket> AnswerLog::packets(const KVEL21Answer &answer)
{
    QList<KVEL21DataPacket> out;
    for (int i = 0; i < answer.count; ++i)
        if (answer.errors[i].isEmpty())
            out.append(answer.packets[i]);
    return out;
}

QList<quint32> AnswerLog::positions(const KVEL21Answer &answer)
{
    QList<quint32> out;
    for (int i = 0; i < answer.count; ++i)
        if (answer.errors[i].isEmpty())
            out.append(answer.positions[i]);
    return out;
}

QStringList AnswerLog::messages(const KVEL21Answer &answer)
{
    QStringList out = answer.messages;
    for (int i = 0; i < answer.count; ++i)
        if (!answer.errors[i].isEmpty())
            out.append(answer.errors[i]);
    return out;
}
