"""A stand-in for the batch manager Selvaro, for the job manager's tests.

Usage: fake_selvaro.py PORT SCENARIO LOGFILE

Listens on 127.0.0.1:PORT, prints "ready", serves one connection the way
SCENARIO says, writes what it received to LOGFILE and exits. Gives up after
a bounded wait when nobody connects.

Wire records (sender's byte order, byte-order word 1 first):
  request   4108 bytes: int32 byte_order, int32 command, char name[4100]
  header      24 bytes: int32 byte_order, 3 x int32, int32 job_count, int32 finder_count
  job       4144 bytes: int32 byte_order, char[4100], int64, 8 x int32
  finder    4192 bytes: int32 byte_order, char[80], int32, char[4104]
"""
import socket
import struct
import sys

REQUEST = struct.Struct("<ii4100s")
OK = b"E"
REFUSED = b"N"


def header(order, words, jobs, finders):
    return struct.pack(order + "6i", 1, *words, jobs, finders)


def job_record(order, text, stamp, words):
    return struct.pack(order + "i4100sq8i", 1, text, stamp, *words)


def finder_record(order, ident, word, text):
    return struct.pack(order + "i80si4104s", 1, ident, word, text)


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def get_int(conn):
    marker, value = struct.unpack("<ii", recv_exact(conn, 8))
    assert marker == 1
    return value


def serve(conn, scenario, log):
    raw = recv_exact(conn, REQUEST.size)
    order, command, name = REQUEST.unpack(raw)
    log.write("command %d name [%s]\n" % (command, name.split(b"\0")[0].decode()))

    if scenario == "ok":  # submit, cancel
        conn.sendall(OK + OK + OK)
    elif scenario == "refuse":
        conn.sendall(OK + REFUSED + OK)
    elif scenario == "status_native":
        conn.sendall(OK + OK)
        conn.sendall(header("<", (7, 8, 9), 2, 1))
        conn.sendall(job_record("<", b"shot_B0001B", 1110186301, range(1, 9)))
        conn.sendall(job_record("<", b"shot_B0002B", 5, range(11, 19)))
        conn.sendall(finder_record("<", b"finder-a", 42, b"host-a"))
        conn.sendall(OK)
    elif scenario == "status_swapped":
        # A big-endian manager; its 64-bit time holds a 32-bit time first.
        conn.sendall(OK + OK)
        conn.sendall(header(">", (7, 8, 9), 0, 2))
        conn.sendall(finder_record(">", b"finder-a", 42, b"host-a"))
        conn.sendall(finder_record(">", b"finder-b", -3, b"host-b"))
        conn.sendall(OK)
    elif scenario == "status_short":
        # Claims three jobs, sends one, hangs up.
        conn.sendall(OK + OK)
        conn.sendall(header("<", (0, 0, 0), 3, 0))
        conn.sendall(job_record("<", b"only", 0, range(8)))
    elif scenario == "status_huge":
        conn.sendall(OK + OK)
        conn.sendall(header("<", (0, 0, 0), 0x7FFFFFFF, 0))
    elif scenario == "status_negative":
        conn.sendall(OK + OK)
        conn.sendall(header("<", (0, 0, 0), 0, -1))
    elif scenario == "ini_read":
        text = b"[selvaro]\nfinders=2\n"
        conn.sendall(OK + OK + struct.pack("<ii", 1, len(text)) + text + OK)
    elif scenario == "ini_read_swapped":
        text = b"x=1\n"
        conn.sendall(OK + OK + struct.pack(">ii", 1, len(text)) + text + OK)
    elif scenario == "ini_read_huge":
        conn.sendall(OK + OK + struct.pack("<ii", 1, 0x40000000) + b"abc")
    elif scenario == "ini_write":
        conn.sendall(OK + OK)
        n = get_int(conn)
        text = recv_exact(conn, n)
        log.write("ini %d [%s]\n" % (n, text.decode()))
        conn.sendall(OK)
    else:
        raise SystemExit("unknown scenario " + scenario)


def main():
    port, scenario, log_path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(1)
    server.settimeout(20)
    print("ready", flush=True)
    with open(log_path, "w") as log:
        try:
            conn, _ = server.accept()
        except socket.timeout:
            log.write("no client\n")
            return
        conn.settimeout(20)
        with conn:
            serve(conn, scenario, log)
            # Let the client finish reading before the socket goes.
            try:
                conn.shutdown(socket.SHUT_WR)
                conn.recv(1)
            except OSError:
                pass


if __name__ == "__main__":
    main()
