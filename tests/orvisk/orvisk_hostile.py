"""Hostile peers of the orvisk service, beside the protocol client of
orvisk_client.py (whose Client, block and texture it uses): connections
that never speak, images past the memory budget, a client that vanishes
during ANALYZE, a flood of identical bad requests, request blocks of no byte
order and image headers refused with their payloads behind them.

    orvisk_hostile.py SCENARIO PORT

Exits 0 when every check of the scenario holds, else prints what failed
and exits 1.
"""

import select
import socket
import struct
import threading
import time
from types import SimpleNamespace

from orvisk_client import (ANALYZE, DONE, IN_BETWEEN, NEW_PAIR, OK, OPEN, POLL, REFUSED, SET_FLOWS,
                           TIMEOUT, Client, block, check, closed_within, main, ping,
                           scenario_all_slots, texture)

# The service's own deadline for a connection's first request block.
FIRST_REQUEST = 10.0
# What a never-reading client leaves waiting on the service's side.
UNREAD_MOST = 131072
# A normal client beside connections that hold no slot is served at once.
# Well inside FIRST_REQUEST: a client served only once the silent ones have
# been closed at their deadline shows that they kept it out.
AT_ONCE = 2.0


def ping_time(port):
    start = time.monotonic()
    try:
        ping(port)
    except socket.timeout:
        return 99.0
    return time.monotonic() - start


# How many of served_within's last tries were refused busy, of how many.
busy_tries = [0, 0]


def served_within(port, seconds):
    """Seconds until a normal client's OPEN is taken (None when it never
    was within the time), trying again after each refusal."""
    start = time.monotonic()
    busy_tries[:] = [0, 0]
    while time.monotonic() - start < seconds:
        busy_tries[1] += 1
        try:
            c = Client(port)
            c.s.settimeout(max(seconds - (time.monotonic() - start), 0.1))
            seq = c.open()
        except OSError:
            time.sleep(0.1)
            continue
        busy_tries[0] += seq == OK + REFUSED + OK
        if seq == OK * 3:
            took = time.monotonic() - start
            c.close_cmd()
            c.close()
            return took
        c.close()
        time.sleep(0.1)
    return None


def silent_connections(port, count):
    out = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(2.0)
        try:
            s.connect(("127.0.0.1", port))
        except OSError:
            s.close()
            return out, False
        out.append(s)
    return out, True


def scenario_silent_ten(port):
    """Ten connections that never send a byte hold nothing a client needs:
    a normal client is served at once, the ping answered at once, and the
    ten are closed at the first-request deadline."""
    silent, _ = silent_connections(port, 10)
    opened = time.monotonic()
    time.sleep(0.3)
    t = ping_time(port)
    check(t < 0.5, "ping answered in %.2f s beside ten silent connections" % t)
    took = served_within(port, AT_ONCE)
    check(took is not None, "normal client served within %g s beside ten silent connections" % AT_ONCE)
    if took is not None:
        print("served after %.2f s" % took)
    t = ping_time(port)
    check(t < 0.5, "ping answered in %.2f s after the normal client" % t)
    for i, s in enumerate(silent):
        left = FIRST_REQUEST + 3.0 - (time.monotonic() - opened)
        check(closed_within(SimpleNamespace(s=s), max(left, 0.1)), "silent connection %d closed" % i)
        s.close()
    # Ten that send one block that does not open the connection and then
    # fall silent hold their slots only until the block deadline.
    mute = []
    for i in range(10):
        c = Client(port)
        check(c.request(12) == OK, "unknown first block %d acknowledged" % i)
        mute.append(c)
    took = served_within(port, 12.0)
    check(took is not None, "normal client served within 12 s beside ten connections silent after a block")
    for c in mute:
        c.close()
    # A flood: every connection is accepted, and the service still serves:
    # beyond 64 waiting, the one waiting longest is closed to make room for
    # the newest, which is the normal client's.
    flood, all_connected = silent_connections(port, 200)
    check(all_connected, "%d of 200 idle connections connected" % len(flood))
    t = ping_time(port)
    check(t < 0.5, "ping answered in %.2f s beside 200 idle connections" % t)
    took = served_within(port, AT_ONCE)
    check(took is not None, "normal client served within %g s beside 200 idle connections" % AT_ONCE)
    if took is not None:
        print("served after %.2f s beside 200" % took)
    for s in flood:
        s.close()


def send_image_header_and_zeros(c, w, h, channels, kind, sample):
    count = w * h * channels * sample
    c.s.sendall(struct.pack("<7i", w, h, channels, kind, count, 0, 1))
    chunk = bytes(1 << 20)
    left = count
    while left > 0:
        n = min(left, len(chunk))
        c.s.sendall(chunk[:n])
        left -= n


def scenario_budget_huge(port):
    """A 32768 x 32768 8-bit image is refused in place of its 'E' after
    the service has read and dropped it; the connection then works. As a
    second image beside a small first one it is refused as a mismatch,
    again without being held."""
    c = Client(port)
    check(c.open() == OK * 3, "OPEN")
    seq = c.request(NEW_PAIR) + c.byte()
    send_image_header_and_zeros(c, 32768, 32768, 1, 0, 1)
    reply = c.byte()
    check(seq + reply == OK + OK + REFUSED, "32768x32768 image refused: %r" % (seq + reply))
    if reply == OK:
        return  # the service waits for a second image: nothing more to check
    seq = c.request(NEW_PAIR) + c.byte()
    c.send_image(texture(16, 16, 0, 0, 1))
    seq += c.byte()
    send_image_header_and_zeros(c, 32768, 32768, 1, 0, 1)
    seq += c.bytes(2)
    check(seq == OK + OK + OK + OK + REFUSED, "32768x32768 second image refused: %r" % seq)
    a, b = texture(96, 72, 0, 0, 3), texture(96, 72, 1.0, 0.5, 3)
    check(c.new_pair(a, b) == OK * 5, "NEW_PAIR after the refusal")
    check(c.setup() == OK * 3, "FLOW_SETUP after the refusal")
    seq, _ = c.analyze()
    check(seq == OK + OK + DONE + OK, "ANALYZE after the refusal: %r" % seq)
    seq, flow = c.get_flows()
    check(seq == OK * 4 and flow is not None, "GET_FLOWS after the refusal: %r" % seq)
    check(c.close_cmd() == OK * 2, "CLOSE")
    c.close()


def scenario_budget_shared(port):
    """Against a service started with a budget of 300 MiB: a 1024x768
    colour pair fits once, not twice; it fits again once the first
    client's CLOSE has given its share back. A refused header whose payload
    would pass the budget closes its connection."""
    w, h = 1024, 768
    a, b = texture(w, h, 0, 0, 3), texture(w, h, 1.0, 0.0, 3)
    first = Client(port)
    check(first.open() == OK * 3, "first OPEN")
    check(first.new_pair(a, b) == OK * 5, "first NEW_PAIR fits the budget")
    second = Client(port)
    check(second.open() == OK * 3, "second OPEN")
    seq = second.request(NEW_PAIR) + second.byte()
    second.send_image(a)
    check(seq + second.byte() == OK + OK + REFUSED, "second pair refused while the first is held")
    check(first.close_cmd() == OK * 2, "first CLOSE")
    first.close()
    check(second.new_pair(a, b) == OK * 5, "second pair taken after the first CLOSE")
    check(second.close_cmd() == OK * 2, "second CLOSE")
    second.close()
    # A refused header announcing a payload past the whole budget is not
    # waited for: refused, and its connection closed at once.
    c = Client(port)
    check(c.open() == OK * 3, "OPEN")
    seq = c.request(NEW_PAIR) + c.byte()
    c.s.sendall(struct.pack("<7i", 0, 1, 1, 0, 400 << 20, 0, 1))
    seq += c.byte()
    check(seq == OK + OK + REFUSED, "header announcing 400 MiB refused: %r" % seq)
    check(closed_within(c, 2.0), "connection of a header announcing 400 MiB closed")
    c.close()


def scenario_vanish_analyze(port):
    """A client that goes away during a long ANALYZE gives its slot back
    within a second: all ten slots can then be taken."""
    c = Client(port)
    a, b = texture(640, 480, 0, 0, 3), texture(640, 480, 1.0, 0.5, 3)
    check(c.open() == OK * 3, "OPEN")
    check(c.new_pair(a, b) == OK * 5, "NEW_PAIR")
    check(c.setup(flow_channels=3, gnc_stages=24, sor_iterations=2000, finest_level=0) == OK * 3,
          "FLOW_SETUP")
    seq = c.request(ANALYZE) + c.byte()
    check(seq == OK + OK, "ANALYZE started: %r" % seq)
    for _ in range(2):
        if c.byte() != POLL:
            check(False, "progress poll")
            break
        c.s.sendall(POLL)
        c.byte()
    c.close()
    gone = time.monotonic()
    took = None
    while time.monotonic() - gone < 15.0:
        clients = [Client(port) for _ in range(10)]
        answers = [x.open() for x in clients]
        for x in clients:
            x.close_cmd()
            x.close()
        if all(s == OK * 3 for s in answers):
            took = time.monotonic() - gone
            break
        time.sleep(0.05)
    check(took is not None and took <= 1.0,
          "slot freed %s after the client vanished" % ("never" if took is None else "%.2f s" % took))


def scenario_bad_blocks(port):
    """Ten thousand identical refused requests on one connection; the
    connection then closes normally."""
    c = Client(port)
    n = 10000
    bad = block(c.order, command=NEW_PAIR) * n
    c.s.sendall(bad)
    got = c.recv_exact(2 * n)
    check(got == (OK + REFUSED) * n, "every bad block answered 'E', 0x60")
    check(c.close_cmd() == OK * 2, "CLOSE")
    c.close()


def scenario_bad_order_words(port):
    """A request block whose byte-order word is neither 1 nor 1 in the other
    byte order is refused, 0x60 in place of its acknowledgement, and its
    connection closed: as a connection's first block and as a later one. A
    block from a sender of the other byte order is taken as before."""
    for i, word in enumerate((0, 2, 0xffffffff, 0x12345678)):
        c = Client(port)
        later = i % 2 == 1
        if later:
            check(c.open() == OK * 3, "OPEN before the block of word %#x" % word)
        bad = bytearray(block(command=OPEN))
        struct.pack_into("<I", bad, 0, word)
        c.s.sendall(bad)
        reply = c.byte()
        check(reply == REFUSED, "block of word %#x (%s block) answered %r" %
              (word, "a later" if later else "the first", reply))
        check(closed_within(c, 2.0), "connection of the block of word %#x closed" % word)
        c.close()
    c = Client(port, ">")
    check(c.open() == OK * 3, "OPEN from a big-endian sender")
    check(c.close_cmd() == OK * 2, "CLOSE from a big-endian sender")
    c.close()


# 4000 bytes that read as 25 OPEN requests and the start of a 26th: a
# payload left in the stream would be answered as requests.
BLOCKS_4000 = (block(command=OPEN) * 26)[:4000]


def scenario_refused_headers(port):
    """An image header the service refuses leaves its payload in the stream.
    When the header says how long that payload is (its marker reads 1 in one
    byte order or the other and its byte count is not negative), the refusal
    0x60 comes at once, the payload is read and dropped, and the next request
    is answered in step. When it cannot say, the connection is
    closed after the refusal."""
    cases = [
        # what, header words, sender's byte order, payload, connection kept
        ("width 0, a 4000-byte payload", (0, 25, 40, 0, 4000, 0, 1), "<", BLOCKS_4000, True),
        ("width 0 from a big-endian sender", (0, 25, 40, 0, 4000, 0, 1), ">", BLOCKS_4000, True),
        ("unknown sample type", (25, 40, 1, 9, 4000, 0, 1), "<", BLOCKS_4000, True),
        ("byte count unlike the sizes", (32, 32, 3, 0, 4000, 0, 1), "<", BLOCKS_4000, True),
        ("negative byte count", (32, -5, 3, 0, -480, 0, 1), "<", BLOCKS_4000[:480], False),
        ("marker neither 1 nor 1 swapped", (0, 25, 40, 0, 4000, 0, 7), "<", BLOCKS_4000, False),
    ]
    for what, words, order, payload, kept in cases:
        c = Client(port, order)
        check(c.open() == OK * 3, what + ": OPEN")
        seq = c.request(NEW_PAIR) + c.byte()
        c.s.sendall(struct.pack(order + "7i", *words) + payload)
        seq += c.byte()
        check(seq == OK + OK + REFUSED, "%s: NEW_PAIR answered %r" % (what, seq))
        if kept:
            seq = c.close_cmd()
            check(seq == OK * 2, "%s: the next request answered in step, not %r" % (what, seq))
        else:
            check(closed_within(c, 2.0), what + ": connection closed")
        c.close()
    # The flows of SET_FLOWS arrive the same way.
    c = Client(port)
    a = texture(40, 25, 0, 0, 1)
    check(c.open() == OK * 3, "OPEN")
    check(c.new_pair(a, a) == OK * 5, "NEW_PAIR")
    check(c.setup() == OK * 3, "FLOW_SETUP")
    seq = c.request(SET_FLOWS) + c.byte()
    c.s.sendall(struct.pack("<7i", 0, 25, 4, 3, 4000, 0, 1) + BLOCKS_4000)
    seq += c.byte()
    check(seq == OK + OK + REFUSED, "SET_FLOWS of a refused header answered %r" % seq)
    seq = c.close_cmd()
    check(seq == OK * 2, "after SET_FLOWS the next request answered in step, not %r" % seq)
    c.close()


def reply_within(c, seconds):
    """The next byte from the service, or b"" when none came within the
    time (or the connection ended)."""
    c.s.settimeout(seconds)
    try:
        return c.s.recv(1)
    except OSError:
        return b""
    finally:
        c.s.settimeout(TIMEOUT)


def refused_header(c, words):
    """NEW_PAIR on an opened connection with the given header in place of
    the first image and nothing behind it; the bytes the service answered,
    the refusal counted only when it came at once."""
    seq = c.request(NEW_PAIR) + c.byte()
    c.s.sendall(struct.pack("<7i", *words))
    return seq + reply_within(c, AT_ONCE)


# Headers the service refuses that announce a payload it would otherwise
# wait for: 2 GiB behind a width of 0, and the 100000 x 100000 x 4 header of
# an independent client, whose byte count wraps to some 1.25 GiB.
HUGE_REFUSED = (0, 1, 1, 0, 0x7FFFFFFF, 0, 1)
WRAPPED_COUNT = struct.unpack("<i", struct.pack("<I", (100000 * 100000 * 4) & 0xFFFFFFFF))[0]
WRAPPED = (100000, 100000, 4, 0, WRAPPED_COUNT, 0, 1)


def scenario_refused_stalled(port):
    """Ten clients that each send OPEN, NEW_PAIR and a refused header
    announcing a huge payload, then nothing: each is refused at once, and
    holds its slot no longer than a silent connection does, so that a
    normal client is served within that limit and a margin, and the ten are
    closed by then. Run at the service's default options."""
    stalled = []
    start = time.monotonic()
    for i in range(10):
        c = Client(port)
        check(c.open() == OK * 3, "stalled client %d: OPEN" % i)
        seq = refused_header(c, HUGE_REFUSED)
        check(seq == OK + OK + REFUSED, "stalled client %d: header refused at once, not %r" % (i, seq))
        stalled.append(c)
    limit = FIRST_REQUEST + 5.0
    took = served_within(port, limit)
    check(took is not None, "normal client served within %g s beside ten clients stalled after "
          "a refused header" % limit)
    print("normal client %s, refused busy on %d of %d tries" %
          ("served after %.2f s" % took if took is not None else "not served", busy_tries[0],
           busy_tries[1]))
    for i, c in enumerate(stalled):
        left = limit - (time.monotonic() - start)
        check(closed_within(c, max(left, 0.1)), "stalled client %d closed" % i)
        c.close()
    c = Client(port)
    check(c.open() == OK * 3, "OPEN")
    seq = refused_header(c, WRAPPED)
    check(seq == OK + OK + REFUSED, "100000x100000x4 header refused at once, not %r" % seq)
    c.close()


def scenario_refused_trickle(port, limit):
    """Against a service started with -t `limit`: a refused payload sent a
    byte at a time, each well within the silence limit, is cut at the
    transfer limit, however long the header says it is. One that does come
    whole, with a pause within the limits, leaves the connection in step."""
    c = Client(port)
    check(c.open() == OK * 3, "OPEN")
    seq = refused_header(c, (0, 1, 1, 0, 512 << 20, 0, 1))
    check(seq == OK + OK + REFUSED, "header announcing 512 MiB refused at once, not %r" % seq)
    start = time.monotonic()
    closed = False
    while not closed and time.monotonic() - start < limit + AT_ONCE + 1.0:
        if select.select([c.s], [], [], 0.25)[0]:
            try:
                closed = not c.s.recv(4096)
            except OSError:
                closed = True
            continue
        try:
            c.s.sendall(b"\0")
        except OSError:
            closed = True
    elapsed = time.monotonic() - start
    check(closed, "trickled refused payload cut within %.1f s" % elapsed)
    check(limit - 0.5 <= elapsed <= limit + AT_ONCE + 1.0, "cut after %.1f s" % elapsed)
    c.close()
    c = Client(port)
    check(c.open() == OK * 3, "OPEN")
    seq = refused_header(c, (0, 25, 40, 0, 4000, 0, 1))
    check(seq == OK + OK + REFUSED, "header announcing 4000 bytes refused at once, not %r" % seq)
    c.s.sendall(BLOCKS_4000[:2000])
    time.sleep(min(1.0, limit / 3.0))
    c.s.sendall(BLOCKS_4000[2000:])
    seq = c.close_cmd()
    check(seq == OK * 2, "after a refused payload sent with a pause the next request answered "
          "in step, not %r" % seq)
    c.close()


def service_queues(port, client):
    """Bytes waiting to go from the service to the client, and bytes from
    the client the service has not read, from the kernel's table of IPv4
    sockets; None when the connection is not there."""
    local = client.getsockname()[1]
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            f = line.split()
            if (int(f[1].split(":")[1], 16) == port and
                    int(f[2].split(":")[1], 16) == local):
                tx, rx = f[4].split(":")
                return int(tx, 16), int(rx, 16)
    return None


def service_unread(port, client):
    """Bytes the service has not yet read from the client's connection;
    None when it is not there."""
    queues = service_queues(port, client)
    return queues[1] if queues else None


def never_reading_client(port, give_up):
    """A client that opens and then sends OPEN again and again (each
    answered with three bytes) without ever reading a reply, until the
    service has stopped reading its requests: it is then stuck on a reply
    it cannot deliver. A small receive buffer and small segments on the
    client's side, its own choice as any client's, have that happen within
    some 300,000 requests instead of millions. The socket, or None when
    the service was not stuck by `give_up` (monotonic seconds)."""
    while time.monotonic() < give_up:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 88)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.settimeout(2.0)
        try:
            s.connect(("127.0.0.1", port))
            s.sendall(block(command=OPEN))
            # Whole requests only, and no more than UNREAD_MOST of them
            # waiting on the service's side.
            chunk = block(command=OPEN) * 210
            seen = []
            while time.monotonic() < give_up:
                unread = service_unread(port, s) or 0
                if unread < UNREAD_MOST:
                    s.sendall(chunk)
                    seen = []
                    continue
                # Requests left unread, and not one of them read for half a
                # second: the service is not reading, but stuck on a write.
                seen = (seen + [unread])[-6:]
                if len(seen) == 6 and len(set(seen)) == 1:
                    return s
                time.sleep(0.1)
        except OSError:
            # A loopback connection this lopsided now and then stalls both
            # ways with part of a request delivered (the service rightly
            # closes it at the block deadline). Another connection.
            pass
        s.close()
    return None


def dropped_within(s, seconds):
    """True when the service closes the connection within the time; nothing
    is read, so that a reply the service is stuck on stays stuck."""
    p = select.poll()
    p.register(s, select.POLLRDHUP | select.POLLHUP | select.POLLERR)
    return bool(p.poll(seconds * 1000.0))


def slots_free(port):
    """How many of ten clients opening at once are served, and how many are
    refused because every slot is taken ('E', 0x60, 'E')."""
    clients = [Client(port) for _ in range(10)]
    for c in clients:
        c.s.settimeout(5.0)
    answers = [c.open() for c in clients]
    for c in clients:
        c.close()
    return answers.count(OK * 3), answers.count(OK + REFUSED + OK)


def scenario_never_read(port, count=1, deadline=2.0):
    """Clients that never read a reply hold their slots only until a reply
    to them has waited out the transfer deadline (-t, `deadline`): then
    their connections are closed, and every slot serves again. The suite
    runs one client against -t 2, and ten, every slot, against a service
    at its default options (never_read PORT 10 60), which takes some 70 s.
    Every wait ends within 120 s of the start: the clients have what the
    deadline's wait leaves of that to get the service stuck (for ten at
    the default limit 57 s, so that the last is stuck before the first
    can have been let go)."""
    count = int(count)
    stuck = [None] * count
    start = time.monotonic()
    give_up = start + 120.0 - (deadline + 3.0)

    def fill(i):
        stuck[i] = never_reading_client(port, give_up)

    threads = [threading.Thread(target=fill, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if not check(all(stuck), "%d of %d clients got the service stuck on a reply" %
                 (sum(1 for x in stuck if x), count)):
        return
    since = time.monotonic()
    print("%d clients seen stuck after %.1f s" % (count, since - start))
    free, busy = slots_free(port)
    check(free == 10 - count and busy == count,
          "of ten clients %d served and %d refused busy while %d clients take no reply" %
          (free, busy, count))
    for i, s in enumerate(stuck):
        left = deadline + 3.0 - (time.monotonic() - since)
        check(dropped_within(s, max(left, 0.1)), "never-reading client %d closed" % i)
    took = time.monotonic() - since
    free, _ = slots_free(port)
    check(free == 10, "%d slots free after the deadline" % free)
    print("closed %.2f s after being seen stuck" % took)
    for s in stuck:
        s.close()


def small_window_client(port):
    """A client with a small receive buffer and small segments, the
    client's own choice, so that a service writing to it is stuck after a
    few hundred bytes instead of after megabytes."""
    c = Client.__new__(Client)
    c.order, c.params = "<", {}
    c.s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    c.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    c.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 88)
    c.s.settimeout(TIMEOUT)
    c.s.connect(("127.0.0.1", port))
    return c


def scenario_unread_frames(port, limit):
    """Against a service started with -t `limit`: a client that asks for
    two thousand in-between frames and reads none of them has its
    connection closed once a frame has waited out the limit, and learns it
    at once (a reset: a closing FIN would wait behind the frames it has not
    read); its slot serves again."""
    # Stuck on the first frame instead of after megabytes of them, the
    # service then has nothing of the client's left to read.
    c = small_window_client(port)
    a, b = texture(256, 256, 0, 0, 1), texture(256, 256, 1.0, 0.5, 1)
    check(c.open() == OK * 3, "OPEN")
    check(c.new_pair(a, b) == OK * 5, "NEW_PAIR")
    check(c.setup() == OK * 3, "FLOW_SETUP")
    seq, _ = c.analyze()
    check(seq == OK + OK + DONE + OK, "ANALYZE %r" % seq)
    c.s.sendall(block(c.order, command=IN_BETWEEN, inbetween_count=2000))
    start = time.monotonic()
    p = select.poll()
    p.register(c.s, select.POLLERR | select.POLLHUP | select.POLLRDHUP)
    seen = p.poll((limit + 5.0) * 1000.0)
    took = time.monotonic() - start
    check(seen, "closed connection seen within %.1f s of the request" % took)
    if seen:
        print("closed connection seen %.2f s after the request" % took)
    c.close()
    time.sleep(0.2)
    scenario_all_slots(port)


# What a client that stops sending half-way sends of its last request,
# after the request block itself: nothing more (half the block is sent), an
# image header and part of its image, or a header the service refuses and
# part of the payload that follows it.
HALF_SENT = [
    ("half a request block", None, None),
    ("part of an image", (64, 48, 3, 0, 64 * 48 * 3, 0, 1), 1000),
    ("part of a refused image's payload", (0, 25, 40, 0, 4000, 0, 1), 2000),
]


def scenario_half_sent(port, limit, what):
    """Against a service started with -t `limit`: a client that has stopped
    reading, with replies of its waiting on the service's side, then stops
    sending part-way through a request (HALF_SENT[what]). Its connection is
    closed at the deadline and it learns so at once (a reset: a closing FIN
    would wait behind the replies it has not read, for as long as it reads
    none); its slot serves again."""
    name, header, payload = HALF_SENT[int(what)]
    c = small_window_client(port)
    check(c.open() == OK * 3, "OPEN")
    # OPEN again and again, three bytes of reply each, none read, a hundred
    # at a time while no reply waits: until replies wait on the service's
    # side with every request read, a few hundred bytes of them, so that
    # the service waits on the client, never the other way.
    seen = []
    give_up = time.monotonic() + 30.0
    while time.monotonic() < give_up:
        queues = service_queues(port, c.s)
        if queues and queues[0] > 0 and queues[1] == 0:
            seen = (seen + [queues[0]])[-3:]
            if len(seen) == 3 and len(set(seen)) == 1:
                break
            time.sleep(0.1)
            continue
        seen = []
        if queues and queues == (0, 0):
            c.s.sendall(block(c.order, command=OPEN) * 100)
        time.sleep(0.02)
    if not check(len(seen) == 3, "%s: replies waiting on the service's side, %r" % (name, queues)):
        return
    if header is None:
        c.s.sendall(block(c.order, command=OPEN)[:78])
    else:
        c.s.sendall(block(c.order, command=NEW_PAIR) + struct.pack("<7i", *header) + bytes(payload))
    start = time.monotonic()
    p = select.poll()
    p.register(c.s, select.POLLERR | select.POLLHUP | select.POLLRDHUP)
    closed = p.poll((limit + 5.0) * 1000.0)
    took = time.monotonic() - start
    check(closed, "%s: closed connection seen within %.1f s, with %d bytes of replies unread" %
          (name, took, seen[-1]))
    if closed:
        print("%s: closed connection seen after %.2f s" % (name, took))
    c.close()
    time.sleep(0.2)
    scenario_all_slots(port)


def scenario_chatter(port, blocks=100000):
    """Requests of an unknown command, each acknowledged and nothing more:
    at log level 4 each adds some 220 bytes of log, so the default count
    passes the service's 16 MiB rotation once."""
    c = Client(port)
    batch = 20000
    left = int(blocks)
    while left > 0:
        n = min(batch, left)
        c.s.sendall(block(c.order, command=12) * n)
        got = c.recv_exact(n)
        if not check(got == OK * n, "%d requests acknowledged" % n):
            break
        left -= n
    check(c.close_cmd() == OK * 2, "CLOSE")
    c.close()


if __name__ == "__main__":
    main(globals())
