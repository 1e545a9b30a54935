#pragma once

#include <QObject>

#include <initializer_list>

class QAbstractButton;
class QScrollBar;

// Press and hold on arrow buttons through Qt's auto-repeat. A tap steps once,
// at the release. A held arrow steps by itself, first after `delay` ms and
// then every `interval` ms, and its release adds no step of its own. Both
// times are read at every press, so a change of the recipe button's
// properties takes effect at the next press.
class ArrowRepeat : public QObject
{
    Q_OBJECT
public:
    ArrowRepeat(std::initializer_list<QAbstractButton *> arrows, const unsigned int &delay,
                const unsigned int &interval, QObject *parent);

    bool isRepeating() const { return repeating; }
    // Disables an arrow at its end of the range; a hold on it ends here.
    void stopAtEnd(QAbstractButton *arrow);

signals:
    void step(QAbstractButton *arrow);
    // Before the first step of a hold.
    void repeatStarted(QAbstractButton *arrow);
    // The held arrow was let go, slid off or stopped at its end.
    void repeatEnded();

private:
    void arrowPressed(QAbstractButton *arrow);
    void arrowClicked(QAbstractButton *arrow);
    void arrowReleased(QAbstractButton *arrow);

    const unsigned int &delayMs;
    const unsigned int &intervalMs;
    bool repeating = false;
    bool releaseClickPending = false;
};

// The two arrows beside a read-only description field: a step scrolls the
// field by one unit, repeated every `speed` ms while an arrow is held. An
// arrow is disabled at its end of the text; the other one is enabled as soon
// as the text moves away from its end.
void connectDescriptionArrows(QScrollBar *bar, QAbstractButton *up, QAbstractButton *down, const unsigned int &speed,
                              QObject *parent);
