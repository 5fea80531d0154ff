#!/usr/bin/env bash
# targetd against tgtd on one machine, one backing file and one client.
#
# Starts tgtd (its own control port and a loopback portal) and targetd (a
# store seeded in a temporary folder, another loopback port), both serving
# the same file as a disk, then runs the same qemu-img bench loads against
# each in turn, alternating which goes first, and prints a table of both
# figures and the ratio targetd/tgt (median of the rounds). Every row also
# gives each server's processor time per command (user and system time of
# the whole process over the run, from /proc). The 8-session rows run eight
# clients at once, each on its own eighth of the disk. A memory-disk target
# of targetd gives the loopback limit: what one client over the transport
# alone reaches when the medium is a memcpy.
#
# Run by hand, as root (tgtd needs it), from anywhere:
#   bench/iscsi_vs_tgt.sh
# Settings (environment):
#   BUILD_DIR  build tree with bin/targetd and bin/targetd_seed
#              (default <repo>/build-perf; configured and built when missing)
#   WORK_DIR   parent of the temporary folder (default $TMPDIR or /tmp)
#   DISK_MB    size of the backing file (default 1024)
#   ROUNDS     rounds of every load (default 3)
#   SCALE      multiplies every request count (default 1)
#   KEEP=1     keeps the temporary folder (logs of both servers)
#   ONLY       runs only the loads whose label holds this text, ignoring
#              case (e.g. ONLY="random write"); the loopback limit is then
#              measured only for the selected loads it covers
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build-perf}
DISK_MB=${DISK_MB:-1024}
ROUNDS=${ROUNDS:-3}
ONLY=${ONLY:-}
SCALE=${SCALE:-1}
RUN_BOUND_S=${RUN_BOUND_S:-120}   # bound of one load run
START_BOUND_S=30                  # bound of a server's start

die() { echo "iscsi_vs_tgt: $*" >&2; exit 1; }

for tool in tgtd tgtadm qemu-img timeout python3; do
    command -v "$tool" > /dev/null || die "$tool is not installed (tgt, qemu-utils, qemu-block-extra, python3)"
done
qemu-img --help | grep -qw iscsi || die "qemu-img has no iscsi driver (install qemu-block-extra)"
[ "$(id -u)" = 0 ] || die "run as root: tgtd needs it"

if [ ! -x "$BUILD_DIR/bin/targetd" ] || [ ! -x "$BUILD_DIR/bin/targetd_seed" ]; then
    echo "building targetd and the store seeder in $BUILD_DIR ..." >&2
    cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
    cmake --build "$BUILD_DIR" -j3 --target targetd targetd_seed > /dev/null
fi

WORK=$(mktemp -d "${WORK_DIR:-${TMPDIR:-/tmp}}/iscsi_vs_tgt.XXXXXX")
TGTD_PID=""
TARGETD_PID=""
cleanup() {
    local rc=$?
    # Only the two servers this script started, by their process ids.
    if [ -n "$TARGETD_PID" ]; then
        kill -KILL "$TARGETD_PID" 2> /dev/null || true
        wait "$TARGETD_PID" 2> /dev/null || true
    fi
    if [ -n "$TGTD_PID" ]; then
        kill -TERM "$TGTD_PID" 2> /dev/null || true
        for _ in $(seq 20); do kill -0 "$TGTD_PID" 2> /dev/null || break; sleep 0.1; done
        kill -KILL "$TGTD_PID" 2> /dev/null || true
    fi
    wait 2> /dev/null || true
    if [ "${KEEP:-0}" = 1 ]; then echo "kept $WORK" >&2; else rm -rf "$WORK"; fi
    exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# shellcheck source=bench/bench_lib.sh
. "$ROOT/bench/bench_lib.sh"

DISK=$WORK/disk.img
DISK_BYTES=$((DISK_MB * 1024 * 1024))
echo "writing a ${DISK_MB} MiB backing file in $WORK ..." >&2
write_backing_file "$DISK" "$DISK_MB"

# Both servers on the same cores, the clients wherever the system puts them.
if [ -z "${SERVER_CPUS+set}" ]; then
    SERVER_CPUS=""
    [ "$(nproc)" -ge 8 ] && SERVER_CPUS=0-5
fi
# taskset runs the server in its own place: $! stays the server's process id.
PIN=()
[ -n "$SERVER_CPUS" ] && PIN=(taskset -c "$SERVER_CPUS")

# ---- tgtd: its own control port, a loopback portal, LUN 1 on the file ----
TGT_PORT=$(free_port)
TGT_CONTROL=$((20000 + RANDOM % 20000))
TGT_IQN=iqn.2026-01.bench.tgt:disk
"${PIN[@]}" tgtd -f -C "$TGT_CONTROL" --iscsi "portal=127.0.0.1:$TGT_PORT" > "$WORK/tgtd.log" 2>&1 &
TGTD_PID=$!
wait_port "$TGT_PORT" "$START_BOUND_S" || die "tgtd did not start (see $WORK/tgtd.log)"
tgtctl() { timeout 30 tgtadm -C "$TGT_CONTROL" --lld iscsi "$@"; }
tgtctl --mode target --op new --tid 1 --targetname "$TGT_IQN"
tgtctl --mode logicalunit --op new --tid 1 --lun 1 --backing-store "$DISK"
tgtctl --mode target --op bind --tid 1 --initiator-address ALL

# ---- targetd: a folder of its own with a seeded store ----
TD=$WORK/targetd
mkdir -p "$TD"
# targetd finds its shared libraries next to itself: all of them go along.
cp "$BUILD_DIR/bin/targetd" "$BUILD_DIR"/bin/lib*.so "$TD/"
TD_PORT=$(free_port)
TD_MANAGEMENT=$(free_port)
TD_IQN=iqn.2026-01.bench.targetd:disk
TD_MEM_IQN=iqn.2026-01.bench.targetd:memory
timeout 60 "$BUILD_DIR/bin/targetd_seed" "$TD" "$TD_PORT" "$TD_MANAGEMENT" \
    "file,$TD_IQN,$DISK_BYTES,$DISK" "memory,$TD_MEM_IQN,$DISK_BYTES" || die "seeding the targetd store failed"
(cd "$TD" && exec "${PIN[@]}" ./targetd > targetd.out 2>&1) &
TARGETD_PID=$!
wait_port "$TD_PORT" "$START_BOUND_S" || die "targetd did not start (see $TD/Quarvell.log)"

TGT_URL="iscsi://127.0.0.1:$TGT_PORT/$TGT_IQN/1"
TD_URL="iscsi://127.0.0.1:$TD_PORT/$TD_IQN/0"
TD_MEM_URL="iscsi://127.0.0.1:$TD_PORT/$TD_MEM_IQN/0"

# Warm-up: the whole file into the page cache and every connection path
# once, so the first measured load of either server starts from the same state.
warm() {
    local blocks=$((DISK_MB))
    bench_seconds "$1" -d 8 -s 1048576 -c "$blocks" > /dev/null
    bench_seconds "$1" -d 32 -s 4096 -c 20000 > /dev/null
}
echo "warming up ..." >&2
warm "$TGT_URL"
warm "$TD_URL"
bench_seconds "$TD_MEM_URL" -w -d 8 -s 1048576 -c "$DISK_MB" > /dev/null

# The loads: label | unit | request bytes | sessions | requests per session |
# qemu-img bench arguments. "Random" rows step 1 MiB + 4 KiB through the
# disk (or a session's part of it), which wraps at its end and so touches
# every 4 KiB block once in a scattered order.
STRIDE=$((1048576 + 4096))
LOADS=(
    "4 KiB random read, QD32|IOPS|4096|1|$((100000 * SCALE))|-d 32 -s 4096 -S $STRIDE"
    "4 KiB random write, QD32|IOPS|4096|1|$((100000 * SCALE))|-w -d 32 -s 4096 -S $STRIDE"
    "4 KiB random read, QD32 x8|IOPS|4096|8|$((50000 * SCALE))|-d 32 -s 4096 -S $STRIDE"
    "4 KiB random write, QD32 x8|IOPS|4096|8|$((50000 * SCALE))|-w -d 32 -s 4096 -S $STRIDE"
    "1 MiB sequential read, QD8|MiB/s|1048576|1|$((2048 * SCALE))|-d 8 -s 1048576"
    "1 MiB sequential write, QD8|MiB/s|1048576|1|$((2048 * SCALE))|-w -d 8 -s 1048576"
    "4 KiB read, QD1 (latency)|us|4096|1|$((20000 * SCALE))|-d 1 -s 4096 -S $STRIDE"
)
# Whether a load's label is selected by ONLY (every load when it is empty).
selected() {  # label
    [ -z "$ONLY" ] || [[ "${1,,}" == *"${ONLY,,}"* ]]
}

# Runs a load once; prints its figure and the server's us per request.
measure() {  # pid url unit bytes sessions count qemu-img-bench-arguments
    local pid=$1 url=$2 unit=$3 size=$4 sessions=$5 count=$6 args=$7
    local seconds cpu
    # shellcheck disable=SC2086
    read -r seconds cpu <<< "$(run_load "$pid" "$url" "$sessions" "$count" $args)"
    figures "$unit" "$size" $((sessions * count)) "$seconds" "$cpu"
}

declare -A TGT_FIG TD_FIG TGT_US TD_US
for i in "${!LOADS[@]}"; do
    IFS='|' read -r label unit size sessions count args <<< "${LOADS[$i]}"
    selected "$label" || continue
    tgt_runs=(); td_runs=(); tgt_us=(); td_us=()
    for round in $(seq "$ROUNDS"); do
        # Alternate which server goes first, so neither always follows the other.
        if [ $((round % 2)) = 1 ]; then order="tgt targetd"; else order="targetd tgt"; fi
        for who in $order; do
            if [ "$who" = tgt ]; then
                read -r fig us <<< "$(measure "$TGTD_PID" "$TGT_URL" "$unit" "$size" "$sessions" "$count" "$args")"
                tgt_runs+=("$fig"); tgt_us+=("$us")
            else
                read -r fig us <<< "$(measure "$TARGETD_PID" "$TD_URL" "$unit" "$size" "$sessions" "$count" "$args")"
                td_runs+=("$fig"); td_us+=("$us")
            fi
        done
    done
    TGT_FIG[$i]=$(median "${tgt_runs[@]}"); TGT_US[$i]=$(median "${tgt_us[@]}")
    TD_FIG[$i]=$(median "${td_runs[@]}"); TD_US[$i]=$(median "${td_us[@]}")
    echo "  $label: tgt ${tgt_runs[*]} ($unit; ${tgt_us[*]} us/cmd) | targetd ${td_runs[*]} ($unit; ${td_us[*]} us/cmd)" >&2
done

# The loopback limit: one client against targetd's memory disk, where the
# medium is a memcpy.
LIMIT_LOADS=(0 1 4)
declare -A LIMIT_FIG LIMIT_US
for i in "${LIMIT_LOADS[@]}"; do
    IFS='|' read -r label unit size sessions count args <<< "${LOADS[$i]}"
    selected "$label" || continue
    runs=(); us_runs=()
    for _ in $(seq "$ROUNDS"); do
        read -r fig us <<< "$(measure "$TARGETD_PID" "$TD_MEM_URL" "$unit" "$size" "$sessions" "$count" "$args")"
        runs+=("$fig"); us_runs+=("$us")
    done
    LIMIT_FIG[$i]=$(median "${runs[@]}"); LIMIT_US[$i]=$(median "${us_runs[@]}")
done

echo
echo "targetd vs tgtd: same ${DISK_MB} MiB file, qemu-img bench over loopback, median of $ROUNDS rounds"
echo "servers on cores ${SERVER_CPUS:-(any)}; us/cmd: the server's processor time per request"
printf '%-30s %-6s %10s %8s %10s %8s %12s\n' "load" "unit" "tgt" "us/cmd" "targetd" "us/cmd" "targetd/tgt"
for i in "${!LOADS[@]}"; do
    IFS='|' read -r label unit _ <<< "${LOADS[$i]}"
    selected "$label" || continue
    # For latency a lower figure is better: the ratio is tgt/targetd there,
    # so above 1.0 always means targetd is ahead.
    ratio=$(python3 -c "import sys; t,d,u=float(sys.argv[1]),float(sys.argv[2]),sys.argv[3]; print(f'{(t/d if u==\"us\" else d/t):.2f}x')" \
        "${TGT_FIG[$i]}" "${TD_FIG[$i]}" "$unit")
    printf '%-30s %-6s %10s %8s %10s %8s %12s\n' "$label" "$unit" "${TGT_FIG[$i]}" "${TGT_US[$i]}" "${TD_FIG[$i]}" "${TD_US[$i]}" "$ratio"
done
echo
echo "loopback limit (one client on targetd's memory disk, same loads):"
printf '%-30s %-6s %10s %8s\n' "load" "unit" "limit" "us/cmd"
for i in "${LIMIT_LOADS[@]}"; do
    IFS='|' read -r label unit _ <<< "${LOADS[$i]}"
    selected "$label" || continue
    share=$(python3 -c "import sys; print(f'{float(sys.argv[1]) / float(sys.argv[2]) * 100:.0f}%')" \
        "${TD_FIG[$i]}" "${LIMIT_FIG[$i]}")
    printf '%-30s %-6s %10s %8s   targetd on the file reaches %s of it\n' "$label" "$unit" "${LIMIT_FIG[$i]}" "${LIMIT_US[$i]}" "$share"
done
echo "(QD1 ratio is tgt latency / targetd latency: above 1.00x targetd answers faster)"
