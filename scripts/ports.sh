# What scripts/edge.sh and scripts/edge-nginx.sh ask of a port on 127.0.0.1;
# sourced by both.

listening() {  # PORT: whether something accepts connections on 127.0.0.1:PORT
  python3 -c 'import socket, sys
try:
    socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=1).close()
except OSError:
    sys.exit(1)' "$1"
}

# PORT PID: whether process PID itself listens on 127.0.0.1:PORT. Another
# program that took the port meanwhile would otherwise pass for it.
held_by() {
  python3 -c 'import os, sys
port, pid = int(sys.argv[1]), sys.argv[2]
sockets = set()
with open("/proc/net/tcp") as table:
    for row in list(table)[1:]:
        fields = row.split()
        if fields[1] == "0100007F:%04X" % port and fields[3] == "0A":  # LISTEN
            sockets.add("socket:[%s]" % fields[9])
try:
    held = any(os.readlink("/proc/%s/fd/%s" % (pid, fd)) in sockets for fd in os.listdir("/proc/%s/fd" % pid))
except OSError:
    held = False
sys.exit(0 if held else 1)' "$1" "$2"
}
