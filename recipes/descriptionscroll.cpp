#include "descriptionscroll.h"

#include <QAbstractButton>
#include <QScrollBar>

#include <climits>

namespace {

int milliseconds(unsigned int ms)
{
    return int(qMin(ms, unsigned(INT_MAX)));
}

} // namespace

// A repeat of a held arrow comes as released, clicked and pressed with the
// arrow still down; the release of the finger as released and, over the
// arrow, clicked with the arrow up.
ArrowRepeat::ArrowRepeat(std::initializer_list<QAbstractButton *> arrows, const unsigned int &delay,
                         const unsigned int &interval, QObject *parent)
    : QObject(parent), delayMs(delay), intervalMs(interval)
{
    for (QAbstractButton *arrow : arrows) {
        arrow->setAutoRepeat(true);
        arrow->setAutoRepeatDelay(milliseconds(delay));
        arrow->setAutoRepeatInterval(milliseconds(interval));
        connect(arrow, &QAbstractButton::pressed, this, [this, arrow] { arrowPressed(arrow); });
        connect(arrow, &QAbstractButton::clicked, this, [this, arrow] { arrowClicked(arrow); });
        connect(arrow, &QAbstractButton::released, this, [this, arrow] { arrowReleased(arrow); });
    }
}

void ArrowRepeat::arrowPressed(QAbstractButton *arrow)
{
    // A repeat's, or the one Qt sends after an arrow stopped at its end.
    if (repeating || !arrow->isDown())
        return;
    releaseClickPending = false;
    arrow->setAutoRepeatInterval(milliseconds(intervalMs));
    if (arrow->autoRepeatDelay() != milliseconds(delayMs)) {
        arrow->setAutoRepeatDelay(milliseconds(delayMs));
        // The press started the wait with the old delay: start it again.
        arrow->setAutoRepeat(false);
        arrow->setAutoRepeat(true);
    }
}

void ArrowRepeat::arrowClicked(QAbstractButton *arrow)
{
    if (arrow->isDown()) {
        if (!repeating) {
            repeating = true;
            emit repeatStarted(arrow);
        }
        emit step(arrow);
        return;
    }
    if (releaseClickPending) {
        releaseClickPending = false;
        return;
    }
    emit step(arrow);
}

void ArrowRepeat::arrowReleased(QAbstractButton *arrow)
{
    // A repeat's own release, or the end of a tap.
    if (arrow->isDown() || !repeating)
        return;
    repeating = false;
    // Let go over the arrow, Qt clicks it once more.
    releaseClickPending = true;
    emit repeatEnded();
}

void ArrowRepeat::stopAtEnd(QAbstractButton *arrow)
{
    // Up first: the repeat timer of an arrow disabled while down would run on.
    arrow->setDown(false);
    arrow->setEnabled(false);
    if (!repeating)
        return;
    repeating = false;
    emit repeatEnded();
}

void connectDescriptionArrows(QScrollBar *bar, QAbstractButton *up, QAbstractButton *down, const unsigned int &speed,
                              QObject *parent)
{
    auto *repeat = new ArrowRepeat({up, down}, speed, speed, parent);
    QObject::connect(repeat, &ArrowRepeat::step, repeat, [=](QAbstractButton *arrow) {
        const int step = arrow == down ? 1 : -1;
        const int value = bar->value() + step;
        bar->setValue(value);
        QAbstractButton *opposite = arrow == down ? up : down;
        if (!opposite->isEnabled())
            opposite->setEnabled(true);
        // >= and <=: the range may have shrunk while the arrow was held.
        if ((step > 0 && value >= bar->maximum()) || (step < 0 && value <= bar->minimum()))
            repeat->stopAtEnd(arrow);
    });
}
