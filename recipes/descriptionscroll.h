#pragma once

class QPushButton;
class QScrollBar;

// Press and hold on a description arrow: one unit at once, then one unit
// every `speed` milliseconds until `held` is cleared by the release (reached
// through the events processed here) or the end of the text is reached.
// `step` is +1 for the down arrow and -1 for the up arrow.
void scrollDescriptionWhileHeld(QScrollBar *bar, QPushButton *arrow, QPushButton *opposite, int step, bool &held,
                                const unsigned int &speed);
