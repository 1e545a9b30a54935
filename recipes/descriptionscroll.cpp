#include "descriptionscroll.h"

#include "eventwait.h"

#include <QCoreApplication>
#include <QPushButton>
#include <QScrollBar>

void scrollDescriptionWhileHeld(QScrollBar *bar, QPushButton *arrow, QPushButton *opposite, int step, bool &held,
                                const unsigned int &speed)
{
    held = true;
    while (held) {
        const int value = bar->value() + step;
        bar->setValue(value);
        // >= and <=: the range may have shrunk while the arrow was held.
        if ((step > 0 && value >= bar->maximum()) || (step < 0 && value <= bar->minimum())) {
            arrow->setEnabled(false);
            held = false;
        }
        if (!opposite->isEnabled())
            opposite->setEnabled(true);
        if (!held)
            break;
        // The speed is read at every step: the recipe button's property may change meanwhile.
        waitProcessingEvents(int(speed));
        QCoreApplication::processEvents();
    }
}
