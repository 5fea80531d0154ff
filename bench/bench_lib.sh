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
