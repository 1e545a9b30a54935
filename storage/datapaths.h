#pragma once

#include <QString>

// The panel keeps its files under one of two roots, tried in order:
// BATCHPANEL_DATA_DIR (default /var/lib/batchpanel), then
// BATCHPANEL_FALLBACK_DIR (default $XDG_DATA_HOME/batchpanel). The kiosk sets
// BATCHPANEL_FALLBACK_DIR=none: a data root it cannot write must show as an
// error, not as an empty store elsewhere that hides the unfinished batch.
QString primaryDataRoot();
// Empty when the fallback is turned off.
QString fallbackDataRoot();

// The folder `sub` ("miscdb", "programs") under the first root where it exists
// or can be created, else under the second (created if it can be); without a
// fallback, the first root's folder even when it cannot be made. Ends in "/".
QString dataDirectory(const QString &sub);
