#pragma once

class QWidget;

// Dialogs and the main window stand centred on the primary screen, 30 pixels
// above its centre, but never above or left of the screen: on a panel as big
// as the window the offset would otherwise cut off its top.
void placeAboveScreenCentre(QWidget *widget);
