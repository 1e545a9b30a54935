#pragma once

#include <QString>

// The panel keeps its files under one of two roots, tried in order:
// BATCHPANEL_DATA_DIR (default /var/lib/batchpanel), then
// BATCHPANEL_FALLBACK_DIR (default $XDG_DATA_HOME/batchpanel).
QString primaryDataRoot();
QString fallbackDataRoot();

// The folder `sub` ("miscdb", "programs") under the first root where it exists
// or can be created, else under the second (created if it can be). Ends in "/".
QString dataDirectory(const QString &sub);
