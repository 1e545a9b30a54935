#pragma once

#include <QString>

class PtyPair;

// A udev-style name for a USB serial adapter: a symlink to a pty's slave
// side. Unplugging takes the name away with the device, so no pty that later
// gets the same number is reachable through it; plugging one in swaps the
// name in at once (a link under a temporary name renamed over it), so a
// reader never finds a half-made name.
class DeviceName
{
public:
    explicit DeviceName(const QString &path) : m_path(path) {}
    QString path() const { return m_path; }
    bool plug(const PtyPair &pty);
    bool unplug();

private:
    QString m_path;
};
