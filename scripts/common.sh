# Shared by scripts/run and scripts/test: install what is missing, configure, build.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD="$ROOT/build"
# scripts/test --sanitize only: clang with its sanitizer and libFuzzer runtimes.
SANITIZE_PACKAGES="clang libclang-rt-14-dev"
PACKAGES="qt6-base-dev qt6-base-dev-tools libsqlite3-dev cmake g++ ninja-build fonts-dejavu-core xvfb xauth socat imagemagick mosquitto mosquitto-clients libmosquitto-dev libmodbus-dev mbpoll libsystemd-dev pkgconf openssl"

install_missing() {
    local missing=()
    for p in $PACKAGES; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# With target names, builds only those (and what they need).
configure_and_build() {
    cmake -S "$ROOT" -B "$BUILD" -G Ninja
    if [ $# -gt 0 ]; then
        cmake --build "$BUILD" --target "$@"
    else
        cmake --build "$BUILD"
    fi
}
