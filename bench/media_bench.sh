#!/usr/bin/env bash
# targetd's media side by side in one run: a file image, a layered image
# (a file image written through, then a snapshot taken and made current, so
# reads and writes go through a layer over it: the same kind of layer a
# scheduled snapshot on a partner makes current and its next run writes
# through), a VHD, a VHD written through and then snapshotted (its reads of
# what was not written since go through to the parent file), a VHDX, a CDP disk
# and a memory disk on one targetd, the same qemu-img bench loads against
# each (4 KiB random reads and writes at QD32, one session and four at
# once, and writes from eight sessions), each row with the server's
# processor time per command (user and system time of the whole process
# over the run, from /proc). First, before anything else is written, the
# new-block rows: 200 writes of 4 KiB at QD1, 2 MiB apart (each a new VHD
# block; a VHDX block is 32 MiB, so there only every 16th is new), and for
# VHDX also 32 MiB apart (each a new block). Last, beside the eight-session
# write row, the kernel's own cost of a buffered 4 KiB write: fio, psync,
# eight threads writing one file of the same size at random, the same
# number of writes, its processor time per write (getrusage); and targetd's
# extra cost per write over the memory disk's.
#
# With BASE_BUILD_DIR a second targetd from that build (e.g. of main) serves
# the same media beside the first, and every load runs on both in turn, so
# before and after come from one run on the same machine state.
#
# Run by hand, from anywhere:
#   bench/media_bench.sh
# Settings (environment):
#   BUILD_DIR       build tree with bin/targetd, bin/targetd_seed and
#                   bin/replication_ctl (default <repo>/build-perf;
#                   configured and built when missing)
#   BASE_BUILD_DIR  a second build tree to measure beside it ("before")
#   WORK_DIR        parent of the temporary folder (default $TMPDIR or /tmp)
#   DISK_MB         size of every target (default 256)
#   COUNT           requests per session of every load (default 60000: one
#                   session's 20,000 reads took a quarter of a second, too
#                   short for its figures and the processor time's 10 ms ticks)
#   MEDIA           the media measured (default "file layered vhd vhdsnap vhdx cdp
#                   memory");
#                   the kernel's write is measured only beside both file
#                   and memory
#   REPEAT          runs of every load on every medium (default 1); a row
#                   shows the run of median IOPS. Each load runs on every
#                   medium in turn before the next load, and repeats go
#                   round the media again, so media are compared under the
#                   same machine state. With BASE_BUILD_DIR the two servers
#                   swap turns every other repeat (an odd REPEAT of 3 or
#                   more for a fair median).
#   KEEP=1          keeps the temporary folder (the servers' logs)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build-perf}
BASE_BUILD_DIR=${BASE_BUILD_DIR:-}
DISK_MB=${DISK_MB:-256}
COUNT=${COUNT:-60000}
MEDIA=${MEDIA:-"file layered vhd vhdsnap vhdx cdp memory"}
REPEAT=${REPEAT:-1}
PASSWORD=${QUARVELL_REMOTE_PASSWORD:-quillfen}
RUN_BOUND_S=${RUN_BOUND_S:-300}
START_BOUND_S=30
NEW_BLOCKS=200
NEW_BLOCK_DISK=$((NEW_BLOCKS * 2 * 1048576))
VHDX_BLOCK=$((32 * 1048576))

die() { echo "media_bench: $*" >&2; exit 1; }

for tool in qemu-img timeout python3 fio; do
    command -v "$tool" > /dev/null || die "$tool is not installed (scripts/install-deps --bench)"
done
qemu-img --help | grep -qw iscsi || die "qemu-img has no iscsi driver (install qemu-block-extra)"

if [ ! -x "$BUILD_DIR/bin/targetd" ] || [ ! -x "$BUILD_DIR/bin/targetd_seed" ] || [ ! -x "$BUILD_DIR/bin/replication_ctl" ]; then
    echo "building targetd, the store seeder and the management client in $BUILD_DIR ..." >&2
    cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_BENCHMARKS=ON > /dev/null
    cmake --build "$BUILD_DIR" -j3 --target targetd targetd_seed replication_ctl > /dev/null
fi
if [ -n "$BASE_BUILD_DIR" ]; then
    [ -x "$BASE_BUILD_DIR/bin/targetd" ] && [ -x "$BASE_BUILD_DIR/bin/targetd_seed" ] ||
        die "$BASE_BUILD_DIR has no bin/targetd and bin/targetd_seed"
fi

# shellcheck source=bench/bench_lib.sh
. "$ROOT/bench/bench_lib.sh"

WORK=$(mktemp -d "${WORK_DIR:-${TMPDIR:-/tmp}}/media_bench.XXXXXX")
declare -A PID PORT MGMT
cleanup() {
    local rc=$?
    # Only the servers this script started, by their process ids.
    for who in "${!PID[@]}"; do
        kill -KILL "${PID[$who]}" 2> /dev/null || true
        wait "${PID[$who]}" 2> /dev/null || true
    done
    if [ "${KEEP:-0}" = 1 ]; then echo "kept $WORK" >&2; else rm -rf "$WORK"; fi
    exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

DISK_BYTES=$((DISK_MB * 1024 * 1024))
SERVERS=(after)
[ -n "$BASE_BUILD_DIR" ] && SERVERS=(before after)

url() { echo "iscsi://127.0.0.1:${PORT[$1]}/iqn.2026-01.bench.media:$2/0"; }
has() { [[ " $MEDIA " == *" $1 "* ]]; }

# An empty CDP disk: its data file, and beside it (".cls") a journal of
# 256 MiB holding no record (the layout of src/plugins/cdp_store.h). A seeded
# target is a stored one, whose files the server opens as they are and
# never makes.
make_cdp_disk() {  # path size-in-bytes
    python3 - "$1" "$2" << 'PY'
import struct, sys, time
path, size = sys.argv[1], int(sys.argv[2])
capacity = 256 << 20
def crc32c(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF
with open(path, "wb") as data:
    data.truncate(size)
fields = b"QCDPJRN1" + struct.pack("<QQQQ", capacity, 0, 1, int(time.time() * 1e6))
with open(path[:-3] + "cls", "wb") as journal:
    journal.write(fields + struct.pack("<I", crc32c(fields)))
    journal.truncate(4096 + capacity)
PY
}

# A targetd in a folder of its own, serving every medium of MEDIA.
start_server() {  # who build-dir
    local who=$1 build=$2 dir=$WORK/$1 specs=() medium
    mkdir -p "$dir"
    cp "$build/bin/targetd" "$build"/bin/lib*.so "$dir/"
    PORT[$who]=$(free_port)
    MGMT[$who]=$(free_port)
    for medium in $MEDIA; do
        case $medium in
            file | layered)
                echo "writing a ${DISK_MB} MiB backing file for $who's $medium image ..." >&2
                write_backing_file "$dir/$medium.img" "$DISK_MB"
                specs+=("file,iqn.2026-01.bench.media:$medium,$DISK_BYTES,$dir/$medium.img") ;;
            memory) specs+=("memory,iqn.2026-01.bench.media:memory,$DISK_BYTES") ;;
            cdp)
                make_cdp_disk "$dir/disk.cdp" "$DISK_BYTES"
                specs+=("cdp,iqn.2026-01.bench.media:cdp,$DISK_BYTES,$dir/disk.cdp") ;;
            vhd | vhdx) specs+=("$medium,iqn.2026-01.bench.media:$medium,$DISK_BYTES,$dir/disk.$medium") ;;
            vhdsnap) specs+=("vhd,iqn.2026-01.bench.media:vhdsnap,$DISK_BYTES,$dir/snapped.vhd") ;;
            *) die "unknown medium $medium" ;;
        esac
    done
    # The new-block row's images, large enough that no write of it wraps.
    for medium in vhd vhdx; do
        has "$medium" && specs+=("$medium,iqn.2026-01.bench.media:new$medium,$NEW_BLOCK_DISK,$dir/new.$medium")
    done
    has vhdx && specs+=("vhdx,iqn.2026-01.bench.media:newvhdxblock,$((NEW_BLOCKS * VHDX_BLOCK)),$dir/newblock.vhdx")
    timeout 60 "$build/bin/targetd_seed" "$dir" "${PORT[$who]}" "${MGMT[$who]}" "${specs[@]}" ||
        die "seeding the store of $who failed"
    (cd "$dir" && exec ./targetd > targetd.out 2>&1) &
    PID[$who]=$!
    wait_port "${PORT[$who]}" "$START_BOUND_S" || die "targetd ($who) did not start (see $dir/Quarvell.log)"
}
for who in "${SERVERS[@]}"; do
    if [ "$who" = before ]; then start_server before "$BASE_BUILD_DIR"; else start_server after "$BUILD_DIR"; fi
done
CTL="$BUILD_DIR/bin/replication_ctl"


# ---- new blocks: the images are still empty ----
declare -A NEWBLOCK
for medium in vhd vhdx; do
    has "$medium" || continue
    for who in "${SERVERS[@]}"; do
        NEWBLOCK[$who,$medium]=$(bench_seconds "$(url "$who" "new$medium")" -w -d 1 -s 4096 -S 2097152 -c "$NEW_BLOCKS")
    done
done
if has vhdx; then
    for who in "${SERVERS[@]}"; do
        NEWBLOCK[$who,vhdxblock]=$(bench_seconds "$(url "$who" newvhdxblock)" -w -d 1 -s 4096 -S "$VHDX_BLOCK" -c "$NEW_BLOCKS")
    done
fi

# ---- every medium written through once, then the loads ----
# In 4 KiB pieces, as the file image's backing file is (write_backing_file):
# pages written in large pieces sit in the page cache as large folios, and
# every later 4 KiB write into one costs the kernel a walk over all of it.
echo "writing every medium through once ..." >&2
for medium in $MEDIA; do
    for who in "${SERVERS[@]}"; do
        bench_seconds "$(url "$who" "$medium")" -w -d 32 -s 4096 -c "$((DISK_MB * 256))" > /dev/null
    done
done
for medium in layered vhdsnap; do
    has "$medium" || continue
    for who in "${SERVERS[@]}"; do
        timeout 60 "$CTL" snapshot "${MGMT[$who]}" "$PASSWORD" "iqn.2026-01.bench.media:$medium" bench ||
            die "taking the $medium image's snapshot on $who failed"
    done
done

STRIDE=$((1048576 + 4096))
LOADS=(
    "4 KiB random read, QD32|1|-d 32 -s 4096 -S $STRIDE"
    "4 KiB random read, QD32|4|-d 32 -s 4096 -S $STRIDE"
    "4 KiB random write, QD32|1|-w -d 32 -s 4096 -S $STRIDE"
    "4 KiB random write, QD32|4|-w -d 32 -s 4096 -S $STRIDE"
    "4 KiB random write, QD32|8|-w -d 32 -s 4096 -S $STRIDE"
)
WRITE8=4
declare -A FIG US RUNS
for i in "${!LOADS[@]}"; do
    IFS='|' read -r label sessions args <<< "${LOADS[$i]}"
    for round in $(seq "$REPEAT"); do
        # Every other round the two servers take their turns the other way
        # round: the one measured first reads higher in the x4 rows.
        ORDER=("${SERVERS[@]}")
        if [ $((round % 2)) -eq 0 ] && [ "${#SERVERS[@]}" -eq 2 ]; then ORDER=("${SERVERS[1]}" "${SERVERS[0]}"); fi
        for medium in $MEDIA; do
            for who in "${ORDER[@]}"; do
                # shellcheck disable=SC2086
                read -r seconds cpu <<< "$(run_load "${PID[$who]}" "$(url "$who" "$medium")" "$sessions" "$COUNT" $args)"
                RUNS[$who,$medium,$i]+="$(figures IOPS 4096 $((sessions * COUNT)) "$seconds" "$cpu")"$'\n'
            done
        done
    done
    # The run of median IOPS, with its processor time.
    for medium in $MEDIA; do
        for who in "${SERVERS[@]}"; do
            read -r FIG[$who,$medium,$i] US[$who,$medium,$i] <<< "$(printf '%s' "${RUNS[$who,$medium,$i]}" | sort -g |
                awk '{v[NR]=$0} END {print v[int((NR+1)/2)]}')"
        done
    done
    echo "  $label x$sessions done" >&2
done

echo
echo "targetd media, ${DISK_MB} MiB targets, qemu-img bench over loopback, $COUNT requests per session, the median of $REPEAT run(s)"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg); us/cmd: the server's processor time per request"
echo "IOPS: requests over the longest client's own run (its login left out); no client flushes, the page cache is written back between loads"
if [ -n "$BASE_BUILD_DIR" ]; then
    echo "before: $BASE_BUILD_DIR; after: $BUILD_DIR"
fi
header=$(printf '%-8s %-28s %-3s' medium load ses)
for who in "${SERVERS[@]}"; do header+=$(printf ' %10s %8s' "$who IOPS" "us/cmd"); done
echo "$header"
for medium in $MEDIA; do
    for i in "${!LOADS[@]}"; do
        IFS='|' read -r label sessions _ <<< "${LOADS[$i]}"
        row=$(printf '%-8s %-28s %-3s' "$medium" "$label" "$sessions")
        for who in "${SERVERS[@]}"; do row+=$(printf ' %10s %8s' "${FIG[$who,$medium,$i]}" "${US[$who,$medium,$i]}"); done
        echo "$row"
    done
done
echo
echo "new blocks: $NEW_BLOCKS writes of 4 KiB at QD1 into an empty image, 2 MiB apart (vhdx: 32 MiB apart), seconds"
for medium in vhd vhdx vhdxblock; do
    has "${medium%block}" || continue
    row=$(printf '%-10s' "$medium")
    for who in "${SERVERS[@]}"; do row+=$(printf ' %8s %8s' "$who" "${NEWBLOCK[$who,$medium]}"); done
    echo "$row"
done

# ---- the kernel's own buffered write, beside the eight-session write row ----
# fio's processor time from getrusage of its process (the eight threads'
# system calls and fio's own small loop, as /proc counts targetd's), less
# that of a run of one write per thread: fio's start and end.
kernel_write_cost() {  # prints IOPS and microseconds per write
    write_backing_file "$WORK/fio.img" "$DISK_MB"
    python3 - "$WORK/fio.img" "$DISK_MB" "$COUNT" "$RUN_BOUND_S" <<'PY'
import json, resource, subprocess, sys
path, mb, count, bound = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
def run(ios):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    out = subprocess.run(["timeout", str(bound), "fio", "--name=kernel", f"--filename={path}", f"--size={mb}M",
                          "--rw=randwrite", "--bs=4k", "--ioengine=psync", "--numjobs=8", "--thread",
                          f"--number_ios={ios}", "--norandommap", "--randrepeat=0", "--group_reporting",
                          "--output-format=json"], check=True, capture_output=True, text=True).stdout
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    job = json.loads(out)["jobs"][0]["write"]
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return job["total_ios"], job["iops"], cpu
base_writes, _, base_cpu = run(1)
writes, iops, cpu = run(count)
print(f"{iops:.0f}", f"{max(cpu - base_cpu, 0) / max(writes - base_writes, 1) * 1e6:.1f}")
PY
}
# Only beside both rows it compares with; the bench's status is its runs'.
if has file && has memory; then
    KERNEL=$(kernel_write_cost) || die "fio failed"
    read -r KIOPS KUS <<< "$KERNEL"
    echo
    echo "8 sessions of 4 KiB random writes at QD32 against the kernel's own buffered write (fio, psync, 8 threads, one ${DISK_MB} MiB file, $COUNT writes each):"
    printf '%-32s %10s %8s\n' "" IOPS "us/write"
    printf '%-32s %10s %8s\n' "kernel: pwrite of 4 KiB" "$KIOPS" "$KUS"
    for who in "${SERVERS[@]}"; do
        printf '%-32s %10s %8s\n' "targetd ($who), file image" "${FIG[$who,file,$WRITE8]}" "${US[$who,file,$WRITE8]}"
        printf '%-32s %10s %8s\n' "targetd ($who), memory disk" "${FIG[$who,memory,$WRITE8]}" "${US[$who,memory,$WRITE8]}"
        python3 -c 'import sys; f, m, k = map(float, sys.argv[1:4]); print(f"targetd ({sys.argv[4]}): {f - m:.1f} us more per write on the file image than on the memory disk; the kernel write alone costs {k:.1f} us")' \
            "${US[$who,file,$WRITE8]}" "${US[$who,memory,$WRITE8]}" "$KUS" "$who"
    done
fi
