#pragma once

// Finger-like helpers shared by the touch kit's tests.

#include "keyboard.h"
#include "keyboardbutton.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

namespace touchtest {

// A finger lands and lifts at the same spot.
inline void tap(QWidget *w, QPoint pos = QPoint())
{
    QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, pos);
    QTest::mouseRelease(w, Qt::LeftButton, Qt::NoModifier, pos);
}

inline QPushButton *button(Keyboard *kb, const char *name)
{
    return kb->findChild<QPushButton *>(QLatin1String(name));
}

inline QLineEdit *editor(Keyboard *kb)
{
    return kb->findChild<QLineEdit *>(QStringLiteral("editor"));
}

// The key that carries c in the English layout without modifiers.
inline KeyboardButton *keyOf(Keyboard *kb, QChar c)
{
    for (KeyboardButton *k : kb->keys())
        if (k->character(Keyboard::EN) == c)
            return k;
    return nullptr;
}

// Taps a space-separated sequence: mode and editing keys by name, character
// keys by their plain English character.
inline bool play(Keyboard *kb, const QString &sequence)
{
    static const QHash<QString, const char *> named = {
        {"shift", "shiftButton"}, {"caps", "capsButton"},   {"alt", "altButton"},
        {"lang", "languageButton"}, {"bs", "backspaceButton"}, {"left", "leftButton"},
        {"right", "rightButton"}, {"enter", "enterButton"}, {"esc", "escapeButton"},
        {"space", "spaceButton"}};
    for (const QString &token : sequence.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        QWidget *w = nullptr;
        if (named.contains(token))
            w = kb->findChild<QWidget *>(QLatin1String(named.value(token)));
        else if (token.size() == 1)
            w = keyOf(kb, token.at(0));
        if (!w)
            return false;
        tap(w);
    }
    return true;
}

struct SeenBox
{
    bool seen = false;
    QString title;
    QString text;
    QStringList buttons;
    QString defaultButton;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    Qt::TextFormat format = Qt::AutoText;
};

// Answers the next modal message box by tapping the button with the given
// text; an empty text leaves it open.
inline void answerNextMessageBox(const QString &answer, SeenBox *seen)
{
    auto *poll = new QTimer;
    auto *clock = new QElapsedTimer;
    clock->start();
    QObject::connect(poll, &QTimer::timeout, [poll, clock, answer, seen] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) {
            if (clock->elapsed() > 5000) {
                poll->deleteLater();
                delete clock;
            }
            return;
        }
        poll->stop();
        poll->deleteLater();
        delete clock;
        if (seen) {
            seen->seen = true;
            seen->title = box->windowTitle();
            seen->text = box->text();
            seen->icon = box->icon();
            seen->format = box->textFormat();
            for (QAbstractButton *b : box->buttons())
                seen->buttons << b->text();
            if (box->defaultButton())
                seen->defaultButton = box->defaultButton()->text();
        }
        for (QAbstractButton *b : box->buttons())
            if (b->text() == answer)
                tap(b);
    });
    poll->start(10);
}

// Closes every open keyboard so that a left-over modal dialog cannot catch
// the next test's taps.
inline void closeKeyboards()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *kb = qobject_cast<Keyboard *>(w); kb && kb->isVisible())
            kb->reject();
}

} // namespace touchtest
