# Helpers the bench scripts share; sourced, not run.

# A free loopback TCP port.
free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# Waits until the loopback port takes connections; fails after the bound.
wait_port() {  # port bound-in-seconds
    for _ in $(seq $(($2 * 10))); do
        (exec 3<> "/dev/tcp/127.0.0.1/$1") 2> /dev/null && return 0
        sleep 0.1
    done
    return 1
}

# A backing file of random data, not sparse: servers read and write
# allocated pages. Written in 4 KiB pieces: a file written in large pieces
# sits in the page cache as large folios, and every 4 KiB write into one of
# them then costs the kernel a walk over the whole folio, whoever writes.
write_backing_file() {  # path size-in-MiB
    timeout 300 dd if=/dev/urandom of="$1" bs=4K count="$(($2 * 256))" status=none
}

# Processor time of a process so far, in clock ticks (user + system).
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# One bounded qemu-img bench run (RUN_BOUND_S seconds at most); prints its
# seconds. BENCH_CACHE: qemu's cache mode (default none: its close sends a
# SYNCHRONIZE CACHE after writes; unsafe: it sends none). The calling script
# defines die.
bench_seconds() {  # url qemu-img-bench-arguments...
    local url=$1
    shift
    local out
    out=$(timeout -k 5 "${RUN_BOUND_S:-120}" qemu-img bench -f raw -t "${BENCH_CACHE:-none}" "$@" "$url" 2>&1) ||
        die "qemu-img bench $* $url failed: $out"
    echo "$out" | sed -n 's/^Run completed in \([0-9.]*\) seconds\./\1/p'
}

# A load of `sessions` clients at once on the server of `pid`, each running
# `count` requests on its own part of the disk (DISK_BYTES in all); prints
# the load's seconds and the server's processor seconds. The load's time is
# the longest client's own run, from its first request to its last answer,
# so the clients' logins are left out. The clients send no SYNCHRONIZE
# CACHE: one client's flush at its close (a file image's dirty pages
# written to disk, nothing on a memory disk) would fall in the runs of the
# others. After the load the page cache is written back (sync), outside
# its time, so every load starts from clean pages. The processor time is
# the whole load's, logins with it.
run_load() {  # pid url sessions count qemu-img-bench-arguments...
    local pid=$1 url=$2 sessions=$3 count=$4
    shift 4
    local part=$((DISK_BYTES / sessions / 1048576 * 1048576))
    local ticks0 ticks1 i runs
    local -a clients=()
    runs=$(mktemp)
    ticks0=$(cpu_ticks "$pid")
    for i in $(seq 0 $((sessions - 1))); do
        # One session starts at 0: the same requests as a plain run.
        BENCH_CACHE=unsafe bench_seconds "$url" "$@" -c "$count" -o $((i * part)) >> "$runs" &
        clients+=($!)
    done
    for i in "${clients[@]}"; do wait "$i" || die "a client of $url failed"; done
    ticks1=$(cpu_ticks "$pid")
    sync
    python3 -c 'import sys; print(f"{max(map(float, open(sys.argv[1]).read().split())):.4f}", f"{(int(sys.argv[3]) - int(sys.argv[2])) / int(sys.argv[4]):.2f}")' \
        "$runs" "$ticks0" "$ticks1" "$(getconf CLK_TCK)"
    rm -f "$runs"
}

# A run's figure (IOPS, MiB/s, or microseconds per request at QD1), then the
# server's processor microseconds per request.
figures() {  # unit bytes requests seconds cpu-seconds
    python3 -c 'import sys
unit, size, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
seconds, cpu = max(float(sys.argv[4]), 1e-6), float(sys.argv[5])
if unit == "IOPS":
    figure = f"{count / seconds:.0f}"
elif unit == "MiB/s":
    figure = f"{count * size / seconds / 1048576:.0f}"
else:
    figure = f"{seconds / count * 1e6:.1f}"
print(figure, f"{cpu / count * 1e6:.1f}")' "$@"
}

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
