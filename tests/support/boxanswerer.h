#pragma once

#include <QMessageBox>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <functional>

// Answers each modal message box as it comes up, as the operator would: with
// the button whose caption was chosen, else the first one. Keeps what it saw,
// so a test can check the texts without blocking in the box's own loop.
class BoxAnswerer : public QObject
{
public:
    explicit BoxAnswerer(const QString &choice = QString());
    void choose(const QString &caption) { m_choice = caption; }
    // The next boxes are answered with these captions in turn, later ones as chosen above.
    void chooseInTurn(const QStringList &captions) { m_turns = captions; }

    QStringList texts;
    QStringList titles;
    QStringList buttons; // each box's captions joined with '|'
    QList<QMessageBox::Icon> icons;
    // Runs with the box on screen, before it is answered.
    std::function<void()> beforeAnswer;

private:
    void answer();
    QTimer m_timer;
    QString m_choice;
    QStringList m_turns;
};
