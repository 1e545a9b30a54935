# Shared by the package tests (sourced).
set -euo pipefail

readonly SKIP=77
TEST_NAME=$(basename "$0" .sh)

fail() {
    echo "$TEST_NAME: FAIL: $*" >&2
    exit 1
}

skip() {
    echo "$TEST_NAME: SKIP: $*"
    exit "$SKIP"
}

ok() {
    echo "$TEST_NAME: ok: $*"
}

# The version in the source tree's debian/changelog, e.g. 1.0.0.
changelog_version() {
    dpkg-parsechangelog -l "$1/debian/changelog" -S Version
}

# The .deb scripts/package left in FOLDER for that version.
package_file() {
    local folder=$1 version=$2 arch
    arch=$(dpkg-architecture -qDEB_HOST_ARCH 2>/dev/null || dpkg --print-architecture)
    echo "$folder/batchpanel_${version}_${arch}.deb"
}

# True while PID runs (a child that ended but was not waited for is a zombie,
# which kill -0 would still find).
alive() {
    local stat
    [ -n "$1" ] && read -r stat 2>/dev/null </proc/"$1"/stat || return 1
    stat=${stat##*) }
    [ "${stat%% *}" != Z ]
}

# Runs apt-get as root with no questions asked.
apt_get() {
    # Another apt on the machine (an unattended upgrade) holds the lock a while: wait for it.
    env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 -q -y "$@"
}

# Waits until the command succeeds, at most SECONDS; the bound only stops a
# broken run. wait_until SECONDS WHAT COMMAND...
wait_until() {
    local seconds=$1 what=$2
    shift 2
    local deadline=$((SECONDS + seconds))
    until "$@"; do
        [ "$SECONDS" -le "$deadline" ] || fail "$what: not within $seconds s"
        sleep 0.2
    done
}
