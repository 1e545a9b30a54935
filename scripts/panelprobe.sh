# Sourced by scripts/measure-idle and scripts/bench-line: runs the panel
# (offscreen) against the doser simulator in a temporary folder and reads
# what its threads spent on a CPU. Expects a build in build/.
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD="$ROOT/build"
WORK=$(mktemp -d /tmp/batchpanel-probe.XXXXXX)
SIM_PID=""
PANEL_PID=""

probe_stop() {
    [ -n "$PANEL_PID" ] && kill "$PANEL_PID" 2>/dev/null && wait "$PANEL_PID" 2>/dev/null
    [ -n "$SIM_PID" ] && kill "$SIM_PID" 2>/dev/null && wait "$SIM_PID" 2>/dev/null
    PANEL_PID=""
    SIM_PID=""
    return 0
}
probe_cleanup() {
    set +e
    probe_stop
    rm -rf "$WORK"
}
trap probe_cleanup EXIT

# probe_start [w250sim options…]: the simulator's trace goes to $WORK/sim.log;
# the panel takes BATCHPANEL_DOSERS from the caller's environment.
probe_start() {
    rm -rf "$WORK/data" "$WORK/fallback" "$WORK/sim.log"
    mkdir -p "$WORK/data" "$WORK/fallback"
    "$BUILD/sim/w250sim" --link "$WORK/com1" "$@" </dev/null >"$WORK/sim.log" 2>&1 &
    SIM_PID=$!
    for _ in $(seq 50); do
        grep -q "w250sim: ready on" "$WORK/sim.log" 2>/dev/null && break
        sleep 0.1
    done
    BATCHPANEL_COM1="$WORK/com1" BATCHPANEL_DATA_DIR="$WORK/data" BATCHPANEL_FALLBACK_DIR="$WORK/fallback" \
        QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$WORK" "$BUILD/app/batchpanel" >/dev/null 2>&1 &
    PANEL_PID=$!
}


probe_threads() { # per thread: id, the GUI thread, the link's worker or other, ns on a CPU
    local task tid kind
    for task in /proc/"$PANEL_PID"/task/*; do
        tid=${task##*/}
        kind=other
        if [ "$tid" = "$PANEL_PID" ]; then
            kind=gui
        elif [ "$(cat "$task/comm" 2>/dev/null)" = kvel21link ]; then
            kind=link
        fi
        echo "$tid $kind $(awk '{ print $1 }' "$task/schedstat" 2>/dev/null)"
    done
}

# probe_split BEFORE AFTER SECONDS: ms per 50 ms pass of the GUI thread, the
# link's worker and other threads. A thread started in between counts from nothing.
probe_split() {
    awk -v before="$1" -v after="$2" -v wall="$3" 'BEGIN {
        n = split(before, b, "\n"); for (i = 1; i <= n; ++i) { split(b[i], f, " "); was[f[1]] = f[3] }
        n = split(after, a, "\n"); for (i = 1; i <= n; ++i) { split(a[i], f, " "); cpu[f[2]] += f[3] - was[f[1]] }
        passes = wall * 20;
        printf "%.3f %.3f %.3f\n", cpu["gui"] / 1e6 / passes, cpu["link"] / 1e6 / passes, cpu["other"] / 1e6 / passes;
    }'
}
