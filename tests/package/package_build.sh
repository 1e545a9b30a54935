#!/usr/bin/env bash
# package_build SOURCE OUTPUT: scripts/package builds the .deb into OUTPUT
# (it fails on any lintian error); the package holds the programs, the kiosk
# session, its units and its files, marks /etc/default/batchpanel as a
# conffile, ships nothing under /var/lib/batchpanel, and its maintainer
# scripts neither enable nor start the kiosk nor stop it on upgrade.
source "$(dirname "$0")/lib.sh"
SRC=$1
OUT=$2
mkdir -p "$OUT"
LOG="$OUT/package.log"

echo "$TEST_NAME: scripts/package $OUT (log: $LOG)"
if ! "$SRC/scripts/package" "$OUT" >"$LOG" 2>&1; then
    tail -n 60 "$LOG" >&2
    fail "scripts/package failed (whole log: $LOG)"
fi
# What lintian said (warnings only: an error would have failed the script).
sed -n '/^lintian /,$p' "$LOG"

VERSION=$(changelog_version "$SRC")
DEB=$(package_file "$OUT" "$VERSION")
[ "$(tail -n 1 "$LOG")" = "$DEB" ] || fail "scripts/package's last line is not $DEB: $(tail -n 1 "$LOG")"
[ -f "$DEB" ] || fail "no $DEB"
ok "built $DEB, lintian without errors"

CONTENTS=$(dpkg-deb --contents "$DEB" | awk '{ print $NF }' | sed -e 's|^\./|/|')
for path in /usr/bin/batchpanel /usr/bin/w250sim /usr/bin/kvelpoll /usr/bin/batchjournal \
            /usr/libexec/batchpanel/batchpanel-session /usr/libexec/batchpanel/batchpanel-failed \
            /lib/systemd/system/batchpanel.service /lib/systemd/system/batchpanel-failed.service \
            /usr/lib/sysusers.d/batchpanel.conf /etc/default/batchpanel \
            /usr/share/doc/batchpanel/examples/99-batchpanel-rs485.rules.example \
            /usr/share/doc/batchpanel/copyright; do
    grep -qxF "$path" <<<"$CONTENTS" || fail "the package has no $path"
done
ok "the programs, the session script, the units, the sysusers file, the default file and the udev example are in it"

if grep -q '^/var/lib/batchpanel' <<<"$CONTENTS"; then
    fail "the package ships files under /var/lib/batchpanel (dpkg would remove them on purge)"
fi
ok "nothing under /var/lib/batchpanel (the records are never the package's)"

CONTROL=$(mktemp -d)
trap 'rm -rf "$CONTROL"' EXIT
dpkg-deb --control "$DEB" "$CONTROL"
grep -qxF /etc/default/batchpanel "$CONTROL/conffiles" || fail "/etc/default/batchpanel is not a conffile"
ok "/etc/default/batchpanel is a conffile"

# Install: no enable, no start. Upgrade: no stop before it, no restart after it.
# (dh_installsystemd --no-enable: postinst only renews the links of a unit the
# administrator enabled, "debian-installed" and "was-enabled"; installing
# does not enable it, which package_install checks too.)
if grep -Eq 'deb-systemd-invoke (start|restart|try-restart)' "$CONTROL/postinst"; then
    grep -En 'deb-systemd-invoke' "$CONTROL/postinst" >&2
    fail "postinst starts a unit"
fi
grep -q "deb-systemd-helper debian-installed 'batchpanel.service'" "$CONTROL/postinst" ||
    fail "postinst may enable batchpanel.service on a first install (no debian-installed guard)"
if [ -f "$CONTROL/preinst" ] && grep -q 'deb-systemd-invoke' "$CONTROL/preinst"; then
    grep -n 'deb-systemd-invoke' "$CONTROL/preinst" >&2
    fail "preinst stops a unit (an upgrade would stop the running panel)"
fi
grep -q 'systemd-sysusers' "$CONTROL/postinst" || fail "postinst does not create the user (systemd-sysusers)"
ok "maintainer scripts: user created, nothing enabled or started, a running panel not stopped on upgrade"

DEPENDS=$(dpkg-deb --field "$DEB" Depends)
for dep in fonts-dejavu-core qt6-qpa-plugins xserver-xorg-core xserver-xorg-input-libinput x11-xserver-utils xauth; do
    grep -Eq "(^|, )$dep( |,|$)" <<<"$DEPENDS" || fail "Depends lacks $dep: $DEPENDS"
done
ok "Depends: $DEPENDS"
