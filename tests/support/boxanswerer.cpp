/*
 * Polls every 10 ms for an active modal message box, records what it shows and clicks a button,
 * with the timer firing inside the box's own event loop.
 */
#include "boxanswerer.h"

#include <QAbstractButton>
#include <QApplication>

BoxAnswerer::BoxAnswerer(const QString &choice) : m_choice(choice)
{
    connect(&m_timer, &QTimer::timeout, this, &BoxAnswerer::answer);
    m_timer.start(10);
}

void BoxAnswerer::answer()
{
    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    if (!box || !box->isVisible() || box->buttons().isEmpty())
        return;
    if (beforeAnswer)
        beforeAnswer();
    texts << box->text();
    titles << box->windowTitle();
    icons << box->icon();
    QStringList captions;
    // A turn is used up even if no button has its caption; the first button is then clicked.
    const QString choice = m_turns.isEmpty() ? m_choice : m_turns.takeFirst();
    QAbstractButton *chosen = box->buttons().value(0);
    for (QAbstractButton *button : box->buttons()) {
        captions << button->text();
        if (button->text() == choice)
            chosen = button;
    }
    buttons << captions.join(QLatin1Char('|'));
    chosen->click();
}
