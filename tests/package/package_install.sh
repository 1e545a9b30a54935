#!/usr/bin/env bash
# package_install SOURCE PACKAGE_FOLDER: apt installs the .deb (as CI does, as
# root); every program prints the changelog's version; systemd-analyze
# verify accepts both units; the user batchpanel exists with its groups;
# /etc/default/batchpanel is a conffile that survives removal; the records in
# /var/lib/batchpanel survive removal and purge. Leaves the package installed
# for package_kiosk. Skipped (77) when not root.
source "$(dirname "$0")/lib.sh"
SRC=$1
OUT=$2
[ "$(id -u)" -eq 0 ] || skip "installs a package: run as root"

VERSION=$(changelog_version "$SRC")
DEB=$(package_file "$OUT" "$VERSION")
[ -f "$DEB" ] || fail "no $DEB (package_build makes it)"

install_deb() {
    if ! apt_get install "$DEB" >"$OUT/apt.log" 2>&1; then
        # The package lists may be old or missing on a fresh machine.
        apt_get update >>"$OUT/apt.log" 2>&1 || true
        apt_get install "$DEB" >>"$OUT/apt.log" 2>&1 || { tail -n 40 "$OUT/apt.log" >&2; fail "apt-get install $DEB"; }
    fi
}
install_deb
[ "$(dpkg-query -W -f='${Status} ${Version}' batchpanel)" = "install ok installed $VERSION" ] ||
    fail "batchpanel $VERSION is not installed: $(dpkg-query -W -f='${Status} ${Version}' batchpanel 2>&1)"
ok "apt-get install $DEB"

for program in batchpanel w250sim kvelpoll batchjournal; do
    out=$(QT_QPA_PLATFORM=offscreen "/usr/bin/$program" --version 2>&1) || fail "$program --version failed: $out"
    [ "$out" = "$program $VERSION" ] || fail "$program --version printed \"$out\", not \"$program $VERSION\""
done
ok "batchpanel, w250sim, kvelpoll and batchjournal --version: $VERSION"

# systemd-analyze verify loads the units as systemd would (this machine's
# PID 1 need not be systemd): unknown or misspelt settings, bad values, a
# missing or not executable ExecStart, units named by OnFailure=/Conflicts=
# that do not load. It does not run anything. --man=no: the units point to
# the README, not to manual pages.
command -v systemd-analyze >/dev/null || fail "no systemd-analyze (the package depends on systemd)"
VERIFY_LOG=$(SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no \
    /lib/systemd/system/batchpanel.service /lib/systemd/system/batchpanel-failed.service 2>&1) ||
    fail "systemd-analyze verify: $VERIFY_LOG"
# It reports some problems without failing; any line about our units is one.
if grep -i 'batchpanel' <<<"$VERIFY_LOG"; then
    fail "systemd-analyze verify complains about the units"
fi
ok "systemd-analyze verify accepts batchpanel.service and batchpanel-failed.service"

# Installed, not enabled.
systemctl --root=/ is-enabled batchpanel.service >/dev/null 2>&1 &&
    fail "batchpanel.service is enabled after install"
[ ! -e /etc/systemd/system/graphical.target.wants/batchpanel.service ] ||
    fail "batchpanel.service is wanted by graphical.target after install"
ok "batchpanel.service is not enabled"

# The user, made by systemd-sysusers in postinst.
entry=$(getent passwd batchpanel) || fail "no user batchpanel after install"
[ "$(cut -d: -f6 <<<"$entry")" = /var/lib/batchpanel ] || fail "batchpanel's home is not /var/lib/batchpanel: $entry"
groups=" $(id -nG batchpanel) "
for group in dialout video render input tty; do
    [[ $groups == *" $group "* ]] || fail "user batchpanel is not in group $group (groups:$groups)"
done
ok "user batchpanel, home /var/lib/batchpanel, groups:$groups"

# The settings file: a conffile, kept with the administrator's edits across
# removal and a new install.
dpkg-query -W -f='${Conffiles}\n' batchpanel | grep -q '^ /etc/default/batchpanel ' ||
    fail "/etc/default/batchpanel is not a conffile of the installed package"
MARK="# package_install: kept $$"
echo "$MARK" >>/etc/default/batchpanel
mkdir -p /var/lib/batchpanel
RECORD=/var/lib/batchpanel/package_install-record-$$
echo "a batch record" >"$RECORD"
trap 'rm -f "$RECORD"' EXIT

apt_get remove batchpanel >"$OUT/apt-remove.log" 2>&1 || { cat "$OUT/apt-remove.log" >&2; fail "apt-get remove batchpanel"; }
[ "$(dpkg-query -W -f='${Status}' batchpanel)" = "deinstall ok config-files" ] || fail "batchpanel not in state config-files after remove"
grep -qxF "$MARK" /etc/default/batchpanel || fail "/etc/default/batchpanel lost its edit on removal"
[ -f "$RECORD" ] || fail "removal deleted $RECORD"
install_deb
grep -qxF "$MARK" /etc/default/batchpanel || fail "/etc/default/batchpanel lost its edit on a new install"
ok "/etc/default/batchpanel is a conffile, kept with its edits across removal and install"

apt_get purge batchpanel >"$OUT/apt-purge.log" 2>&1 || { cat "$OUT/apt-purge.log" >&2; fail "apt-get purge batchpanel"; }
[ -f "$RECORD" ] || fail "purge deleted $RECORD"
ok "purge keeps /var/lib/batchpanel"

install_deb
[ -f /etc/default/batchpanel ] || fail "no /etc/default/batchpanel after a new install"
ok "installed again for package_kiosk"
