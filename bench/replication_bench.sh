#!/usr/bin/env bash
# Replication costs on one machine: two targetd on loopback, a source and
# its partner, each in a temporary folder of its own with a seeded store.
#
# The source serves four targets on files of the same size: one plain, one
# mirrored to the partner (every write reaches the partner before it is
# answered), one replicated asynchronously (writes are journaled and
# shipped in the background) and one node of a failover pair whose other
# node is the partner's (every write reaches the partner as well, through
# the failover device). The same qemu-img bench write load runs against
# each, alternating the order per round, and the table gives the
# replicated figures against the plain one, with each server's processor
# time per write (user and system time of the process over the run, from
# /proc; the partner's is the work the source's replication gives it). Every
# load starts with the asynchronous replication caught up, so no load pays
# for shipping an earlier one's writes; the asynchronous load's processor
# time runs until its own writes are shipped. Each load also starts with
# the files written before it on the disk, so that no load pays for the
# kernel's writeback of another's (or of the set-up's) data. Then a full
# synchronisation of the mirrored target (the whole disk copied to the
# partner) is timed against the partner's own 1 MiB sequential write rate.
# Last the partner is killed (-9) and the mirrored target, now degraded (its
# writes recorded for the partner's return), and the failover node, now
# serving alone (its writes queued for its partner), run the write load
# again against the plain one.
#
# Run by hand from anywhere (no root needed):
#   bench/replication_bench.sh
# Settings (environment):
#   BUILD_DIR  build tree with bin/targetd, bin/targetd_seed and
#              bin/replication_ctl (default <repo>/build-perf; configured
#              with benchmarks and built when missing)
#   WORK_DIR   parent of the temporary folder (default $TMPDIR or /tmp)
#   DISK_MB    size of every disk (default 1024)
#   ROUNDS     rounds of every load (default 3)
#   BENCH_FAILOVER_PATHS  portal pairs of each failover node, 1 to 4
#              (default 1; each pair has four partner sessions)
#   SESSIONS   the host sessions of the write loads, one table row each
#              (default "1 8"); with several, each session writes its
#              own part of the disk and the load's time is the longest
#              session's run
#   COUNT      4 KiB writes of one load, all sessions together (default
#              200000: eight sessions' run lasts about half a second; more
#              than about 250000 pass the asynchronous journal's 1 GiB
#              bound within one load, and its writes are then only recorded)
#   STRIDE     bytes from the start of one 4 KiB write to the next in a
#              session (default 1052672, 1 MiB + 4 KiB: no two writes of a
#              session meet; 4096: a session writes in sequence)
#   SOURCE_CPUS, PARTNER_CPUS  processors of the source and of the partner
#              (taskset lists, say "0-2" and "3-5"; default: any): given
#              apart, the two servers no longer compete for the same
#              processors, as on two machines, and a replicated write's own
#              cost shows; the write loads run on any processor
#   KEEP=1     keeps the temporary folder (logs of both servers)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build-perf}
DISK_MB=${DISK_MB:-1024}
ROUNDS=${ROUNDS:-3}
RUN_BOUND_S=${RUN_BOUND_S:-300}   # bound of one load run
START_BOUND_S=30                  # bound of a server's start
PASSWORD=${QUARVELL_REMOTE_PASSWORD:-quillfen}

die() { echo "replication_bench: $*" >&2; exit 1; }

for tool in qemu-img timeout python3; do
    command -v "$tool" > /dev/null || die "$tool is not installed (qemu-utils, qemu-block-extra, python3)"
done
qemu-img --help | grep -qw iscsi || die "qemu-img has no iscsi driver (install qemu-block-extra)"
SOURCE_CPUS=${SOURCE_CPUS:-}
PARTNER_CPUS=${PARTNER_CPUS:-}
for cpus in "$SOURCE_CPUS" "$PARTNER_CPUS"; do
    [ -z "$cpus" ] && continue
    command -v taskset > /dev/null || die "SOURCE_CPUS and PARTNER_CPUS need taskset (util-linux)"
    taskset -c "$cpus" true 2> /dev/null || die "\"$cpus\" is no processor list of this machine (nproc: $(nproc))"
done

if [ ! -x "$BUILD_DIR/bin/targetd" ] || [ ! -x "$BUILD_DIR/bin/targetd_seed" ] || [ ! -x "$BUILD_DIR/bin/replication_ctl" ]; then
    echo "building targetd, the store seeder and the bench client in $BUILD_DIR ..." >&2
    cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_BENCHMARKS=ON > /dev/null
    cmake --build "$BUILD_DIR" -j3 --target targetd targetd_seed replication_ctl > /dev/null
fi

WORK=$(mktemp -d "${WORK_DIR:-${TMPDIR:-/tmp}}/replication_bench.XXXXXX")
PIDS=()
cleanup() {
    local rc=$?
    # Only the servers this script started, by their process ids.
    for pid in "${PIDS[@]}"; do kill -KILL "$pid" 2> /dev/null || true; done
    wait 2> /dev/null || true
    if [ "${KEEP:-0}" = 1 ]; then echo "kept $WORK" >&2; else rm -rf "$WORK"; fi
    exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# shellcheck source=bench/bench_lib.sh
. "$ROOT/bench/bench_lib.sh"

DISK_BYTES=$((DISK_MB * 1024 * 1024))
make_disk() {  # path
    write_backing_file "$1" "$DISK_MB"
}

start_targetd() {  # folder processors iscsi-port management-port targets...
    local folder=$1 cpus=$2 port=$3 management=$4
    shift 4
    mkdir -p "$folder"
    cp "$BUILD_DIR/bin/targetd" "$BUILD_DIR"/bin/lib*.so "$folder/"
    timeout 60 "$BUILD_DIR/bin/targetd_seed" "$folder" "$port" "$management" "$@" || die "seeding $folder failed"
    # Pinned, every thread the server makes stays on its processors.
    local pin=()
    [ -n "$cpus" ] && pin=(taskset -c "$cpus")
    (cd "$folder" && exec "${pin[@]}" ./targetd > targetd.out 2>&1) &
    PIDS+=($!)
    disown "$!"  # killed by id at the end, without a job notice
    wait_port "$port" "$START_BOUND_S" && wait_port "$management" "$START_BOUND_S" ||
        die "targetd did not start (see $folder/Quarvell.log)"
}

echo "writing eight ${DISK_MB} MiB disks in $WORK ..." >&2
SRC=$WORK/source
DST=$WORK/partner
mkdir -p "$SRC" "$DST" "$SRC/journal" "$SRC/failover-work" "$DST/failover-work"
for name in plain mirror async failover; do make_disk "$SRC/$name.img"; done
# seq: a partner disk no source holds, for the partner's own write rate
# (a held replica takes writes from its source only).
for name in mirror async seq; do make_disk "$DST/$name.img"; done
# The pair starts equal. Copied in 4 KiB writes as the other disks were
# written: cp's large writes leave large page-cache folios behind, and each
# 4 KiB write into one of them costs the partner far more than a plain disk's.
dd if="$SRC/failover.img" of="$DST/failover.img" bs=4K status=none

IQN=iqn.2026-01.bench.replication
DST_PORT=$(free_port); DST_MGMT=$(free_port)
start_targetd "$DST" "$PARTNER_CPUS" "$DST_PORT" "$DST_MGMT" \
    "file,$IQN:partner-mirror,$DISK_BYTES,$DST/mirror.img" "file,$IQN:partner-async,$DISK_BYTES,$DST/async.img" \
    "file,$IQN:partner-failover,$DISK_BYTES,$DST/failover.img" "file,$IQN:partner-seq,$DISK_BYTES,$DST/seq.img"
DST_PID=${PIDS[0]}
SRC_PORT=$(free_port); SRC_MGMT=$(free_port)
start_targetd "$SRC" "$SOURCE_CPUS" "$SRC_PORT" "$SRC_MGMT" \
    "file,$IQN:plain,$DISK_BYTES,$SRC/plain.img" "file,$IQN:mirror,$DISK_BYTES,$SRC/mirror.img" \
    "file,$IQN:async,$DISK_BYTES,$SRC/async.img" "file,$IQN:failover,$DISK_BYTES,$SRC/failover.img"
SRC_PID=${PIDS[1]}

CTL="$BUILD_DIR/bin/replication_ctl"
timeout 60 "$CTL" create "$SRC_MGMT" "$PASSWORD" "$IQN:mirror" mirror "$DST_PORT" "$IQN:partner-mirror" ||
    die "creating the mirror failed (see $SRC/Quarvell.log)"
timeout 60 "$CTL" create "$SRC_MGMT" "$PASSWORD" "$IQN:async" async "$DST_PORT" "$IQN:partner-async" "$SRC/journal" ||
    die "creating the asynchronous replication failed (see $SRC/Quarvell.log)"
# The failover nodes log in to each other as a CHAP user linked read-write
# to their target; its secret is made for this run.
export BENCH_PARTNER_USER=benchpartner
BENCH_PARTNER_SECRET=$(python3 -c 'import secrets; print(secrets.token_hex(8))')
export BENCH_PARTNER_SECRET
timeout 60 "$CTL" partner-user "$SRC_MGMT" "$PASSWORD" "$IQN:failover" || die "adding the source's partner user failed"
timeout 60 "$CTL" partner-user "$DST_MGMT" "$PASSWORD" "$IQN:partner-failover" || die "adding the partner's user failed"
timeout 90 "$CTL" create "$SRC_MGMT" "$PASSWORD" "$IQN:failover" failover "$DST_PORT" "$IQN:partner-failover" "$SRC/failover-work" ||
    die "creating the source's failover node failed (see $SRC/Quarvell.log)"
timeout 90 "$CTL" create "$DST_MGMT" "$PASSWORD" "$IQN:partner-failover" failover "$SRC_PORT" "$IQN:failover" "$DST/failover-work" ||
    die "creating the partner's failover node failed (see $DST/Quarvell.log)"
timeout 90 "$CTL" settle "$SRC_MGMT" "$PASSWORD" "$IQN:failover" > /dev/null ||
    die "the source's failover node did not come to work with its partner (see $SRC/Quarvell.log)"
timeout 90 "$CTL" settle "$DST_MGMT" "$PASSWORD" "$IQN:partner-failover" > /dev/null ||
    die "the partner's failover node did not come to work with its partner (see $DST/Quarvell.log)"

url() { echo "iscsi://127.0.0.1:$1/$IQN:$2/0"; }

figure() {  # unit bytes count seconds
    python3 -c 'import sys
unit, size, count, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), max(float(sys.argv[4]), 1e-6)
print(f"{count / seconds:.0f}" if unit == "IOPS" else f"{count * size / seconds / 1048576:.0f}")' "$@"
}

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
ratio() { python3 -c 'import sys; print(f"{float(sys.argv[1]) / float(sys.argv[2]) * 100:.0f}%")' "$1" "$2"; }

echo "warming up ..." >&2
for name in plain mirror async failover; do bench_seconds "$(url "$SRC_PORT" "$name")" -d 8 -s 1048576 -c "$DISK_MB" > /dev/null; done

# 4 KiB writes at queue depth 32, stepping 1 MiB + 4 KiB through the disk
# (STRIDE=4096: each session writes in sequence).
COUNT=${COUNT:-200000}
STRIDE=${STRIDE:-$((1048576 + 4096))}
ARGS="-w -d 32 -s 4096 -S $STRIDE"
# Processor time of a process so far, in clock ticks (user + system); 0 once
# it is gone.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2> /dev/null || echo 0; }
TICKS=$(getconf CLK_TCK)
us_per_write() {  # ticks-before ticks-after
    python3 -c 'import sys; print(f"{(int(sys.argv[2]) - int(sys.argv[1])) / int(sys.argv[3]) / int(sys.argv[4]) * 1e6:.1f}")' \
        "$1" "$2" "$TICKS" "$COUNT"
}

# One write load of SESSIONS_NOW sessions on a source target; prints its
# seconds. One session runs as a host would (its close flushes); several
# run at once on their own parts of the disk, without a flush at their
# close (one's flush would fall in the others' runs), and the load takes
# the longest one's run.
write_load() {  # url
    local url=$1
    if [ "$SESSIONS_NOW" = 1 ]; then
        # shellcheck disable=SC2086
        bench_seconds "$url" $ARGS -c "$COUNT"
        return
    fi
    local part=$((DISK_BYTES / SESSIONS_NOW / 1048576 * 1048576)) runs i
    local -a clients=()
    runs=$(mktemp)
    for i in $(seq 0 $((SESSIONS_NOW - 1))); do
        # shellcheck disable=SC2086
        BENCH_CACHE=unsafe bench_seconds "$url" $ARGS -c $((COUNT / SESSIONS_NOW)) -o $((i * part)) >> "$runs" &
        clients+=($!)
    done
    for i in "${clients[@]}"; do wait "$i" || die "a client of $url failed"; done
    python3 -c 'import sys; print(f"{max(map(float, open(sys.argv[1]).read().split())):.4f}")' "$runs"
    rm -f "$runs"
}

# Waits until the asynchronous replication has shipped everything, while
# the partner is up (bounded).
PARTNER_UP=1
settle_async() {
    [ "$PARTNER_UP" = 1 ] || return 0
    timeout 700 "$CTL" settle "$SRC_MGMT" "$PASSWORD" "$IQN:async" > /dev/null ||
        die "the asynchronous replication did not catch up (see $SRC/Quarvell.log)"
}

# The write load on each named source target, ROUNDS times, the order
# reversed every other round; each run's IOPS appended to the named array,
# the source's and the partner's processor us per write to the arrays
# named <array>_SRC_US and <array>_DST_US.
write_rounds() {  # array-name target-names...
    local -n runs=$1
    local -n src_us=${1}_SRC_US
    local -n dst_us=${1}_DST_US
    shift
    local round name order seconds s0 d0
    for round in $(seq "$ROUNDS"); do
        order=("$@")
        [ $((round % 2)) = 0 ] && mapfile -t order < <(printf '%s\n' "$@" | tac)
        for name in "${order[@]}"; do
            settle_async
            # Written out first: the kernel's writeback of one load (or of
            # the set-up) would otherwise fall in the next and slow it.
            timeout 300 sync || true
            s0=$(cpu_ticks "$SRC_PID"); d0=$(cpu_ticks "$DST_PID")
            seconds=$(write_load "$(url "$SRC_PORT" "$name")")
            [ "$name" = async ] && settle_async
            runs[$name]+="$(figure IOPS 4096 "$COUNT" "$seconds") "
            src_us[$name]+="$(us_per_write "$s0" "$(cpu_ticks "$SRC_PID")") "
            dst_us[$name]+="$(us_per_write "$d0" "$(cpu_ticks "$DST_PID")") "
        done
    done
}
SESSIONS=${SESSIONS:-1 8}
declare -A RUNS RUNS_SRC_US RUNS_DST_US  # keyed "<sessions>:<target>"
for SESSIONS_NOW in $SESSIONS; do
    declare -A R=() R_SRC_US=() R_DST_US=()
    write_rounds R plain mirror async failover
    for name in plain mirror async failover; do
        RUNS[$SESSIONS_NOW:$name]=${R[$name]}
        RUNS_SRC_US[$SESSIONS_NOW:$name]=${R_SRC_US[$name]}
        RUNS_DST_US[$SESSIONS_NOW:$name]=${R_DST_US[$name]}
    done
    echo "  $SESSIONS_NOW session(s), 4 KiB writes QD32 (IOPS): plain ${R[plain]}| mirror ${R[mirror]}| async ${R[async]}| failover ${R[failover]}" >&2
    echo "  source us/write: plain ${R_SRC_US[plain]}| mirror ${R_SRC_US[mirror]}| async ${R_SRC_US[async]}| failover ${R_SRC_US[failover]}" >&2
    echo "  partner us/write: plain ${R_DST_US[plain]}| mirror ${R_DST_US[mirror]}| async ${R_DST_US[async]}| failover ${R_DST_US[failover]}" >&2
done

# The partner's own 1 MiB sequential write rate against a full copy of the
# mirrored disk to it.
SEQ_RUNS=()
SYNC_RUNS=()
for round in $(seq "$ROUNDS"); do
    SEQ_RUNS+=("$(figure MiB/s 1048576 "$DISK_MB" "$(bench_seconds "$(url "$DST_PORT" partner-seq)" -w -d 8 -s 1048576 -c "$DISK_MB")")")
    seconds=$(timeout 900 "$CTL" sync "$SRC_MGMT" "$PASSWORD" "$IQN:mirror") || die "full synchronisation failed (see $SRC/Quarvell.log)"
    SYNC_RUNS+=("$(python3 -c 'import sys; print(f"{float(sys.argv[1]) / float(sys.argv[2]):.0f}")' "$DISK_MB" "$seconds")")
done
SEQ=$(median "${SEQ_RUNS[@]}")
SYNC=$(median "${SYNC_RUNS[@]}")
echo "  partner 1 MiB writes (MiB/s): ${SEQ_RUNS[*]} | full sync (MiB/s): ${SYNC_RUNS[*]}" >&2

# The partner goes: the mirror records its writes and serves on, and the
# failover node serves alone.
kill -KILL "$DST_PID"
PARTNER_UP=0
declare -A DOWN DOWN_SRC_US DOWN_DST_US
SESSIONS_NOW=1
write_rounds DOWN plain mirror failover
# shellcheck disable=SC2086
DOWN_PLAIN=$(median ${DOWN[plain]}); DOWN_MIRROR=$(median ${DOWN[mirror]}); DOWN_FAILOVER=$(median ${DOWN[failover]})
echo "  partner down, 4 KiB writes QD32 (IOPS): plain ${DOWN[plain]}| mirror ${DOWN[mirror]}| failover ${DOWN[failover]}" >&2

us() {  # array-name target
    local -n values=$1
    # shellcheck disable=SC2086
    median ${values[$2]}
}

echo
echo "replication on loopback: ${DISK_MB} MiB disks, qemu-img bench, median of $ROUNDS rounds"
echo "us/write: processor time per write of the source, and of the partner"
echo "processors: source ${SOURCE_CPUS:-any}, partner ${PARTNER_CPUS:-any}"
printf '%-44s %-6s %10s %10s %8s\n' "load" "unit" "reference" "replicated" "share"
for n in $SESSIONS; do
    PLAIN=$(us RUNS "$n:plain")
    for kind in mirror asynchronous "failover pair"; do
        case $kind in asynchronous) key=async ;; "failover pair") key=failover ;; *) key=$kind ;; esac
        value=$(us RUNS "$n:$key")
        printf '%-44s %-6s %10s %10s %8s\n' "4 KiB write QD32 x$n sessions, $kind vs plain" IOPS "$PLAIN" "$value" "$(ratio "$value" "$PLAIN")"
    done
done
printf '%-44s %-6s %10s %10s %8s\n' "full sync of ${DISK_MB} MiB vs partner 1 MiB write QD8" MiB/s "$SEQ" "$SYNC" "$(ratio "$SYNC" "$SEQ")"
printf '%-44s %-6s %10s %10s %8s\n' "4 KiB write QD32, degraded mirror vs plain" IOPS "$DOWN_PLAIN" "$DOWN_MIRROR" "$(ratio "$DOWN_MIRROR" "$DOWN_PLAIN")"
printf '%-44s %-6s %10s %10s %8s\n' "4 KiB write QD32, failover alone vs plain" IOPS "$DOWN_PLAIN" "$DOWN_FAILOVER" "$(ratio "$DOWN_FAILOVER" "$DOWN_PLAIN")"
echo
printf '%-44s %12s %12s %10s\n' "4 KiB write QD32" "source us" "partner us" "x plain"
for n in $SESSIONS; do
    plain_us=$(us RUNS_SRC_US "$n:plain")
    for name in plain mirror async failover; do
        src=$(us RUNS_SRC_US "$n:$name"); dst=$(us RUNS_DST_US "$n:$name")
        printf '%-44s %12s %12s %10s\n' "$name x$n sessions" "$src" "$dst" \
            "$(python3 -c 'import sys; print(f"{(float(sys.argv[1]) + float(sys.argv[2])) / float(sys.argv[3]):.2f}")' "$src" "$dst" "$plain_us")"
    done
done
printf '%-44s %12s %12s\n' "degraded mirror (partner killed)" "$(us DOWN_SRC_US mirror)" "-"
printf '%-44s %12s %12s\n' "failover node alone (partner killed)" "$(us DOWN_SRC_US failover)" "-"
