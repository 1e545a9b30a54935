#pragma once

// The panel's one font: DejaVu Sans (Debian's fonts-dejavu-core) at the size
// every form is drawn for, so a caption measures the same on any machine that
// runs the panel. Set once at start-up, before any window is made.
void applyPanelFont();
