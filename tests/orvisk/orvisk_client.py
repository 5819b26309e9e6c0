"""A flow-protocol client for the orvisk end-to-end tests.

Written from the protocol itself (156-byte request block, one-byte
replies, 28-byte image headers, the ANALYZE progress exchange), not from
the service's code, so that it checks the service as a real peer would.

    orvisk_client.py SCENARIO PORT

Exits 0 when every check of the scenario holds, else prints what failed
and exits 1.
"""

import socket
import struct
import sys
import threading
import time

import numpy as np

OPEN, NEW_PAIR, FLOW_SETUP, ANALYZE, SET_FLOWS, GET_FLOWS = 1, 2, 3, 4, 5, 6
IN_BETWEEN, CLOSE, QUIT, IN_BETWEEN_AT_VAL, MOTION_BLUR = 7, 8, 9, 10, 11
OK, REFUSED, POLL, DONE, HALT = b"E", b"\x60", b"F", b"G", b"H"
TIMEOUT = 60.0

# name: (offset, struct code, default)
FIELDS = {
    "byte_order": (0, "i", 1), "command": (4, "i", 0),
    "sigma1_first": (8, "f", 10.0), "sigma1_last": (12, "f", 10.0),
    "sigma2_first": (16, "f", 1.0), "sigma2_last": (20, "f", 0.05),
    "smoothness": (24, "f", 50.0), "data_weight": (28, "f", 35.0),
    "smooth_weight": (32, "f", 3.0), "level_interpolator": (36, "i", 0),
    "fix_brightness": (40, "B", 0), "flow_direction": (44, "i", 0),
    "gnc_stages": (48, "i", 3), "sor_iterations": (52, "i", 15),
    "finest_level": (56, "i", 1), "max_flow": (60, "f", 15.0),
    "block_match": (64, "B", 0), "block_size": (68, "i", 8),
    "block_range": (72, "i", 12), "outlier_threshold": (76, "f", 2.0),
    "block_lowest_level": (80, "i", 2), "flow_smoothing": (84, "f", 4.0),
    "pyramid_filter": (88, "i", 2), "flow_channels": (92, "i", 1),
    "warp_mode": (96, "i", 3), "warp_threshold1": (100, "f", 0.0),
    "warp_threshold2": (104, "f", 0.0), "warp_blur1": (108, "f", 0.0),
    "warp_blur2": (112, "f", 0.0), "inbetween_count": (116, "i", 10),
    "inbetween_scale": (128, "f", 0.0), "inbetween_mix": (132, "f", 0.0),
    "blur_slope": (144, "f", 0.0), "field_mode": (148, "i", 0),
}

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)
    return cond


def block(order="<", **values):
    """A request block with the defaults and the given fields, written in
    the given byte order (the marker word is always 1 in that order)."""
    buf = bytearray(156)
    params = {k: v[2] for k, v in FIELDS.items()}
    params.update(values)
    for name, value in params.items():
        off, code, _ = FIELDS[name]
        struct.pack_into((order if code != "B" else "<") + code, buf, off, value)
    return bytes(buf)


def texture(w, h, dx, dy, channels, seed=1234):
    """A smooth texture of plane waves sampled at (x - dx, y - dy), so that
    its content moves by (+dx, +dy) from the unshifted frame."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w].astype(np.float64)
    out = np.zeros((h, w, channels))
    for c in range(channels):
        v = np.full((h, w), 128.0)
        for _ in range(24):
            a = rng.uniform(0, 2 * np.pi)
            lam = rng.uniform(5.0, 40.0)
            ph = rng.uniform(0, 2 * np.pi)
            v += 7.5 * np.sin(2 * np.pi * (np.cos(a) / lam * (x - dx) + np.sin(a) / lam * (y - dy)) + ph)
        out[:, :, c] = v
    return np.clip(np.rint(out), 0, 255).astype(np.uint8)


class Client:
    def __init__(self, port, order="<"):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.order = order
        self.params = {}

    def close(self):
        self.s.close()

    def recv_exact(self, n):
        data = b""
        while len(data) < n:
            part = self.s.recv(n - len(data))
            if not part:
                break
            data += part
        return data

    def byte(self):
        return self.recv_exact(1)

    def bytes(self, n):
        return b"".join(self.byte() for _ in range(n))

    def request(self, command, **values):
        self.params.update(values)
        self.s.sendall(block(self.order, command=command, **self.params))
        return self.byte()

    def send_image(self, pixels):
        h, w, c = pixels.shape
        kind = {np.dtype(np.uint8): 0, np.dtype(np.uint16): 1, np.dtype(np.float32): 3}[pixels.dtype]
        data = np.ascontiguousarray(pixels).astype(pixels.dtype.newbyteorder(self.order)).tobytes()
        header = struct.pack(self.order + "7i", w, h, c, kind, len(data), 0, 1)
        self.s.sendall(header + data)

    def get_image(self):
        header = self.recv_exact(28)
        if len(header) != 28:
            return None
        w, h, c, kind, count, _, marker = struct.unpack("<7i", header)
        order = "<" if marker == 1 else ">"
        if order == ">":
            w, h, c, kind, count, _, marker = struct.unpack(">7i", header)
        dtype = {0: np.uint8, 1: np.uint16, 2: np.uint32, 3: np.float32}[kind]
        data = self.recv_exact(count)
        if len(data) != count or count != w * h * c * np.dtype(dtype).itemsize:
            return None
        return np.frombuffer(data, dtype=np.dtype(dtype).newbyteorder(order)).reshape(h, w, c)

    # Whole commands. Each returns the bytes it read after the
    # acknowledgement of the block, so that callers check the sequence.
    def open(self):
        return self.request(OPEN) + self.bytes(2)

    def new_pair(self, a, b):
        seq = self.request(NEW_PAIR)
        first = self.byte()
        seq += first
        if first != OK:
            return seq
        self.send_image(a)
        r = self.byte()
        seq += r
        if r != OK:
            return seq
        self.send_image(b)
        return seq + self.bytes(2)

    def setup(self, **values):
        return self.request(FLOW_SETUP, **values) + self.bytes(2)

    def analyze(self, halt_at=None):
        """ANALYZE with the progress exchange; answers 'F' to every poll,
        or 'H' to poll number halt_at. Returns (sequence, polls)."""
        seq = self.request(ANALYZE)
        first = self.byte()
        seq += first
        if first != OK:
            return seq, 0
        polls = 0
        while True:
            b = self.byte()
            if b == DONE or not b:
                seq += b
                break
            polls += 1
            answer = HALT if halt_at is not None and polls == halt_at else POLL
            self.s.sendall(answer)
            if self.byte() != answer:
                check(False, "poll answer not echoed")
        return seq + self.byte(), polls

    def get_flows(self):
        seq = self.request(GET_FLOWS)
        first = self.byte()
        seq += first
        if first != OK:
            return seq, None
        second = self.byte()
        seq += second
        if second != OK:
            return seq, None
        img = self.get_image()
        return seq + self.byte(), img

    def in_between(self, count):
        seq = self.request(IN_BETWEEN, inbetween_count=count)
        seq += self.bytes(2)
        if seq != OK * 3:
            return seq, []
        images = [self.get_image() for _ in range(count)]
        return seq + self.byte(), images

    def in_between_at(self, scale, mix):
        seq = self.request(IN_BETWEEN_AT_VAL, inbetween_count=1, inbetween_scale=scale, inbetween_mix=mix)
        seq += self.bytes(2)
        if seq != OK * 3:
            return seq, None
        img = self.get_image()
        return seq + self.byte(), img

    def motion_blur(self, count, slope):
        seq = self.request(MOTION_BLUR, inbetween_count=count, blur_slope=slope)
        for _ in range(3):
            b = self.byte()
            seq += b
            if b != OK:
                return seq, None
        img = self.get_image()
        return seq + self.byte(), img

    def close_cmd(self, command=CLOSE):
        return self.request(command) + self.byte()


def interior(a, m):
    return a[m:-m, m:-m]


def flows_match(flow, dx, dy, tag, tol=0.1):
    h, w, _ = flow.shape
    m = max(w // 16, 4)
    med = [float(np.median(interior(flow[:, :, i], m))) for i in range(4)]
    ok = (abs(med[0] - dx) <= tol and abs(med[1] - dy) <= tol and
          abs(med[2] + dx) <= tol and abs(med[3] + dy) <= tol)
    return check(ok, "%s: flow medians %s for shift (%g, %g)" % (tag, med, dx, dy))


def analysed_client(port, w, h, dx, dy, channels=3, tag="client", order="<", **setup):
    """OPEN, NEW_PAIR, FLOW_SETUP, ANALYZE; returns the client and the
    pair."""
    c = Client(port, order)
    a = texture(w, h, 0, 0, channels)
    b = texture(w, h, dx, dy, channels)
    check(c.open() == OK * 3, tag + ": OPEN")
    check(c.new_pair(a, b) == OK * 5, tag + ": NEW_PAIR")
    check(c.setup(**setup) == OK * 3, tag + ": FLOW_SETUP")
    seq, polls = c.analyze()
    check(seq == OK + OK + DONE + OK, tag + ": ANALYZE sequence %r" % seq)
    check(polls > 0, tag + ": progress polls")
    return c, a, b


def full_exchange(port, w, h, dx, dy, tag="client", order="<"):
    c, a, b = analysed_client(port, w, h, dx, dy, tag=tag, order=order)
    seq, flow = c.get_flows()
    if check(seq == OK * 4 and flow is not None, tag + ": GET_FLOWS %r" % seq):
        check(flow.dtype.itemsize * flow.size == 16 * w * h, tag + ": 16*w*h bytes")
        flows_match(flow, dx, dy, tag)
    check(c.close_cmd() == OK * 2, tag + ": CLOSE")
    c.close()


def ping(port, payload=b""):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.settimeout(5)
    u.sendto(payload, ("127.0.0.1", port))
    data = u.recvfrom(1024)[0]
    u.close()
    return data


def check_ping(port):
    import re
    text = ping(port).decode("ascii", "replace").rstrip("\0")
    check(re.fullmatch(r"Brenvik Orvisk Service V2\.0 on .+ Version .+ \(.+\) \(up -?\d+ secs\)", text) is not None,
          "ping text %r" % text)


# ---------------------------------------------------------------------------
# Scenarios

def scenario_full(port):
    check_ping(port)
    check(ping(port, b"x" * 700).startswith(b"Brenvik Orvisk Service V2.0 on "), "ping of a long datagram")
    w, h, dx, dy = 96, 72, 2.0, 1.0
    c, a, b = analysed_client(port, w, h, dx, dy, tag="full")
    seq, flow = c.get_flows()
    check(seq == OK * 4, "GET_FLOWS sequence %r" % seq)
    if flow is not None:
        check(flow.shape == (h, w, 4) and flow.dtype.kind == "f", "flow image shape")
        flows_match(flow, dx, dy, "full")
    seq2, flow2 = c.get_flows()
    check(seq2 == OK * 4 and flow2 is not None and np.array_equal(flow, flow2), "second GET_FLOWS")

    seq, images = c.in_between(4)
    check(seq == OK * 4 and len(images) == 4, "IN_BETWEEN sequence %r" % seq)
    if len(images) == 4 and all(i is not None for i in images):
        check(np.array_equal(images[0], a), "in-between at 0 is the first image")
        half = texture(w, h, dx / 2, dy / 2, 3).astype(np.float64)
        err = np.abs(interior(images[2].astype(np.float64) - half, 8))
        check(err.mean() < 2.0 and np.percentile(err, 99) < 8.0,
              "half-way image vs shifted frame: mean %.3f p99 %.3f" % (err.mean(), np.percentile(err, 99)))
        quarter = texture(w, h, dx / 4, dy / 4, 3).astype(np.float64)
        err = np.abs(interior(images[1].astype(np.float64) - quarter, 8))
        check(err.mean() < 2.0, "quarter image vs shifted frame: mean %.3f" % err.mean())

    seq, img = c.in_between_at(0.5, 0.5)
    check(seq == OK * 4 and img is not None, "IN_BETWEEN_AT_VAL sequence %r" % seq)
    if img is not None and len(images) == 4:
        check(np.array_equal(img, images[2]), "IN_BETWEEN_AT_VAL 0.5 equals the IN_BETWEEN frame")
    seq, img = c.in_between_at(1.0, 1.0)
    check(img is not None and np.array_equal(img, b), "IN_BETWEEN_AT_VAL at 1 is the second image")

    seq, blur = c.motion_blur(4, 0.0)
    check(seq == OK * 5 and blur is not None, "MOTION_BLUR sequence %r" % seq)
    if blur is not None and len(images) == 4:
        # The average of samples at 0, 1/4, 1/2, 3/4 along slightly jittered
        # flows: close to the average of the in-betweens.
        mean = np.mean([i.astype(np.float64) for i in images], axis=0)
        err = np.abs(interior(blur.astype(np.float64) - mean, 8))
        check(err.mean() < 2.5, "motion blur vs mean of in-betweens: %.3f" % err.mean())
    # The analysed flows survive the blur.
    seq, flow3 = c.get_flows()
    check(flow3 is not None and np.array_equal(flow, flow3), "flows unchanged by MOTION_BLUR")
    # Counts that have no spread: one sample at weight 1, the first image.
    for n in (1, 0, -5):
        seq, img = c.motion_blur(n, 1.0)
        check(seq == OK * 5 and img is not None and np.array_equal(img, a), "MOTION_BLUR count %d" % n)
    seq, images = c.in_between(0)
    check(seq == OK * 4 and images == [], "IN_BETWEEN count 0")
    check(c.close_cmd() == OK * 2, "CLOSE")
    c.close()


def scenario_protocol(port):
    c = Client(port)
    check(c.close_cmd() == OK * 2, "CLOSE before OPEN")
    c.close()
    c = Client(port)
    check(c.request(12) == OK and c.request(0) == OK and c.request(-3) == OK, "unknown codes acknowledged")
    check(c.request(NEW_PAIR) + c.byte() == OK + REFUSED, "NEW_PAIR before OPEN")
    check(c.open() == OK * 3, "OPEN")
    check(c.open() == OK + REFUSED + REFUSED, "OPEN again")
    check(c.request(FLOW_SETUP) + c.byte() == OK + REFUSED, "FLOW_SETUP without a pair")
    check(c.request(GET_FLOWS) + c.byte() == OK + REFUSED, "GET_FLOWS without flows")
    a = texture(40, 30, 0, 0, 3)
    b = texture(41, 30, 0, 0, 3)
    check(c.new_pair(a, b) == OK * 4 + REFUSED, "NEW_PAIR of two sizes")
    check(c.request(FLOW_SETUP) + c.byte() == OK + REFUSED, "no pair after a mismatch")
    b = texture(40, 30, 1, 0, 3)
    check(c.new_pair(a, b) == OK * 5, "NEW_PAIR")
    check(c.setup() == OK * 3, "FLOW_SETUP")
    seq, polls = c.analyze(halt_at=1)
    check(seq == OK + OK + DONE + OK, "halted ANALYZE %r" % seq)
    check(c.request(GET_FLOWS) + c.byte() == OK + REFUSED, "GET_FLOWS after a halt")
    # SET_FLOWS: a three-channel image is refused, a flow image accepted.
    seq = c.request(SET_FLOWS) + c.byte()
    c.send_image(np.zeros((30, 40, 3), np.float32))
    check(seq + c.bytes(2) == OK + OK + OK + REFUSED, "SET_FLOWS with 3 channels")
    seq = c.request(SET_FLOWS) + c.byte()
    flows = np.zeros((30, 40, 4), np.float32)
    flows[:, :, 0], flows[:, :, 2] = 1.0, -1.0
    c.send_image(flows)
    check(seq + c.bytes(2) == OK * 4, "SET_FLOWS")
    seq, got = c.get_flows()
    check(got is not None and np.array_equal(got, flows), "GET_FLOWS returns the set flows")
    # The flows of a field of block data are in the client's own byte order.
    check(c.close_cmd() == OK * 2, "CLOSE")
    c.close()


def scenario_bigendian(port):
    full_exchange(port, 64, 48, 1.0, -1.0, tag="big-endian", order=">")


def scenario_set_flows(port):
    """A field of many rows set in either byte order comes back from
    GET_FLOWS value for value, in the service's order."""
    w, h = 320, 240
    rng = np.random.default_rng(5)
    for order in "<>":
        c = Client(port, order)
        check(c.open() == OK * 3, "OPEN")
        check(c.new_pair(texture(w, h, 0, 0, 3), texture(w, h, 1, 0, 3)) == OK * 5, "NEW_PAIR")
        check(c.setup() == OK * 3, "FLOW_SETUP")
        flows = rng.normal(0.0, 8.0, (h, w, 4)).astype(np.float32)
        seq = c.request(SET_FLOWS) + c.byte()
        c.send_image(flows)
        check(seq + c.bytes(2) == OK * 4, "SET_FLOWS in %s order" % order)
        seq, got = c.get_flows()
        check(got is not None and np.array_equal(got, flows), "the flows set in %s order come back" % order)
        check(c.close_cmd() == OK * 2, "CLOSE")
        c.close()


def scenario_set_flows_cut(port):
    """Flows set whole, then a SET_FLOWS whose image stops after a few bands
    of rows, the client's side closed: refused, and the connection ends."""
    w, h = 320, 240
    c = Client(port)
    check(c.open() == OK * 3, "OPEN")
    check(c.new_pair(texture(w, h, 0, 0, 3), texture(w, h, 1, 0, 3)) == OK * 5, "NEW_PAIR")
    check(c.setup() == OK * 3, "FLOW_SETUP")
    flows = np.full((h, w, 4), 2.5, np.float32)
    seq = c.request(SET_FLOWS) + c.byte()
    c.send_image(flows)
    check(seq + c.bytes(2) == OK * 4, "SET_FLOWS whole")
    seq = c.request(SET_FLOWS) + c.byte()
    data = flows.tobytes()
    c.s.sendall(struct.pack("<7i", w, h, 4, 3, len(data), 0, 1) + data[: len(data) // 2])
    c.s.shutdown(socket.SHUT_WR)
    check(seq + c.byte() == OK * 2 + REFUSED, "SET_FLOWS cut short refused")
    c.close()


def scenario_hostile(port):
    """Malformed blocks and lying image headers on one connection while
    another connection's analysis runs; that analysis must complete with
    correct flows and the hostile connection keep working."""
    result = {}

    def worker():
        full_exchange(port, 160, 120, 3.0, -2.0, tag="bystander")
        result["done"] = True

    t = threading.Thread(target=worker)
    t.start()
    c = Client(port)
    check(c.open() == OK * 3, "hostile OPEN")
    # A block with a garbage command is still 156 bytes: acknowledged, its
    # command unknown, nothing more. (One whose byte-order word is garbage
    # closes its connection: orvisk_hostile.py's bad_order_words.)
    check(c.request(0x41414141) == OK, "garbage command")
    # Each is followed by the payload its byte count announces, which the
    # service reads and drops.
    bad_headers = [
        ("byte count that lies", (32, 32, 3, 0, 999999, 0, 1)),
        ("width 0", (0, 32, 3, 0, 0, 0, 1)),
        ("unknown sample type", (32, 32, 3, 9, 32 * 32 * 3, 0, 1)),
        ("sizes whose product overflows", (65535, 65535, 65535, 3, 16, 0, 1)),
        ("zero channels", (32, 32, 0, 0, 0, 0, 1)),
    ]
    for why, words in bad_headers:
        seq = c.request(NEW_PAIR) + c.byte()
        c.s.sendall(struct.pack("<7i", *words) + bytes(words[4]))
        check(seq + c.byte() == OK + OK + REFUSED, "NEW_PAIR header with " + why)
    # A pair, a flow setup and flows; then a pair of another size: the
    # commands that would warp it with the old flows refuse.
    a = texture(48, 40, 0, 0, 3)
    check(c.new_pair(a, texture(48, 40, 1, 0, 3)) == OK * 5, "hostile NEW_PAIR")
    check(c.setup(flow_channels=-7) == OK * 3, "FLOW_SETUP with a wild channel count")
    seq, _ = c.analyze()
    check(seq == OK + OK + DONE + OK, "hostile ANALYZE %r" % seq)
    small = texture(24, 20, 0, 0, 3)
    check(c.new_pair(small, small) == OK * 5, "smaller NEW_PAIR")
    for cmd in (IN_BETWEEN, IN_BETWEEN_AT_VAL, MOTION_BLUR, ANALYZE):
        check(c.request(cmd, inbetween_count=2) + c.byte() == OK + REFUSED, "command %d on a pair of another size" % cmd)
    seq = c.request(SET_FLOWS) + c.byte()
    c.send_image(np.zeros((20, 24, 4), np.float32))
    check(seq + c.bytes(2) == OK + OK + OK + REFUSED, "SET_FLOWS of the new pair's size")
    seq, flow = c.get_flows()
    check(seq == OK * 4 and flow.shape == (40, 48, 4), "flows of the analysed size remain")
    # Warp settings that are not numbers or absurd: the answer is an image.
    check(c.new_pair(a, texture(48, 40, 1, 0, 3)) == OK * 5, "NEW_PAIR again")
    check(c.setup() == OK * 3, "FLOW_SETUP again")
    c.analyze()
    c.params.update(warp_blur1=1e30, warp_blur2=float("nan"), warp_threshold2=float("inf"))
    seq, img = c.in_between_at(float("nan"), float("nan"))
    check(seq == OK * 4 and img is not None, "IN_BETWEEN_AT_VAL with NaN settings")
    # Counts, sizes and radii the estimator would size kernels and loops
    # from: refused in place of the first step, nothing changed.
    big = 2 ** 31 - 1
    out_of_range = [
        (IN_BETWEEN_AT_VAL, "flow_smoothing", float("inf")),
        (IN_BETWEEN_AT_VAL, "flow_smoothing", float("nan")),
        (IN_BETWEEN_AT_VAL, "flow_smoothing", 1e9),
        (ANALYZE, "block_size", big),
        (ANALYZE, "block_range", big),
        (ANALYZE, "gnc_stages", big),
        (ANALYZE, "sor_iterations", big),
        (IN_BETWEEN, "inbetween_count", big),
        (MOTION_BLUR, "inbetween_count", big),
    ]
    for cmd, field, value in out_of_range:
        c.s.sendall(block(c.order, **dict(c.params, command=cmd, **{field: value})))
        check(c.bytes(2) == OK + REFUSED, "command %d with %s = %r" % (cmd, field, value))
    seq, img = c.in_between_at(0.5, 0.5)
    check(seq == OK * 4 and img is not None, "flows kept after the refusals")
    check(c.close_cmd() == OK * 2, "hostile CLOSE")
    c.close()
    t.join(TIMEOUT)
    check(result.get("done"), "bystander finished")


def scenario_eleven(port):
    clients = []
    for i in range(10):
        c = Client(port)
        check(c.open() == OK * 3, "client %d OPEN" % i)
        clients.append(c)
    extra = Client(port)
    check(extra.open() == OK + REFUSED + OK, "eleventh client refused")
    check(extra.recv_exact(1) == b"", "eleventh client disconnected")
    extra.close()
    check_ping(port)
    # Slot 3 freed is the next client's.
    check(clients[3].close_cmd() == OK * 2, "client 3 CLOSE")
    clients[3].close()
    for _ in range(50):
        again = Client(port)
        seq = again.open()
        if seq == OK * 3:
            break
        again.close()
        time.sleep(0.1)
    check(seq == OK * 3, "a freed slot is given again")
    clients[3] = again
    for c in clients:
        check(c.close_cmd() == OK * 2, "CLOSE")
        c.close()


def scenario_ten(port):
    shifts = [(1.0 + 0.25 * i, -1.0 + 0.2 * i) for i in range(10)]
    threads = [threading.Thread(target=full_exchange, args=(port, 160, 120, dx, dy, "client %d" % i))
               for i, (dx, dy) in enumerate(shifts)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(TIMEOUT * 3)
        check(not t.is_alive(), "client thread finished")


def scenario_vanish(port):
    """Clients that go away in the middle of an image: the service frees
    their slots and serves on."""
    for i in range(3):
        c = Client(port)
        check(c.open() == OK * 3, "vanishing client OPEN")
        seq = c.request(NEW_PAIR) + c.byte()
        img = texture(200, 150, 0, 0, 3)
        data = img.tobytes()
        c.s.sendall(struct.pack("<7i", 200, 150, 3, 0, len(data), 0, 1) + data[: len(data) // 2])
        c.s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        c.close()  # reset mid-image
    time.sleep(0.5)
    scenario_all_slots(port)
    full_exchange(port, 64, 48, 1.0, 0.5, tag="after vanish")


def scenario_all_slots(port):
    clients = []
    for i in range(10):
        c = Client(port)
        seq = c.open()
        check(seq == OK * 3, "slot %d free: %r" % (i, seq))
        clients.append(c)
    for c in clients:
        c.close_cmd()
        c.close()


def scenario_stall(port):
    """With a one-second stall limit, a client that stops half-way through
    an image is told 0x60 and disconnected; its slot comes free."""
    c = Client(port)
    check(c.open() == OK * 3, "stalling client OPEN")
    seq = c.request(NEW_PAIR) + c.byte()
    data = texture(64, 48, 0, 0, 3).tobytes()
    c.s.sendall(struct.pack("<7i", 64, 48, 3, 0, len(data), 0, 1) + data[:1000])
    rest = c.recv_exact(2)
    check(seq + rest == OK + OK + REFUSED, "stalled transfer refused: %r" % (seq + rest))
    c.close()
    scenario_all_slots(port)


def closed_within(c, seconds):
    """True when the service closes the connection within the time (its
    remaining bytes are read and dropped)."""
    c.s.settimeout(seconds)
    try:
        while c.s.recv(4096):
            pass
        return True
    except socket.timeout:
        return False
    except OSError:
        return True  # reset: closed as well


# These run against a service started with -t 2 -i 3: a request block or a
# small image gets 2 s, a connection may be idle 3 s.
DEADLINE, IDLE, MARGIN = 2.0, 3.0, 3.0


def scenario_trickle(port):
    """Ten connections that send their first request block a byte at a
    time (each byte well within any per-read stall limit) hold no slot: an
    eleventh client is served at once, and the ten are closed at the block
    deadline. An opened connection that trickles its next block is closed
    at the deadline as well."""
    trickled = [Client(port) for _ in range(10)]
    payload = block(command=OPEN)
    start = time.monotonic()
    stop = threading.Event()

    def trickle():
        for i in range(len(payload)):
            if stop.is_set():
                return
            for c in trickled:
                try:
                    c.s.sendall(payload[i:i + 1])
                except OSError:
                    pass
            stop.wait(0.5)

    t = threading.Thread(target=trickle)
    t.start()
    time.sleep(0.3)
    c = Client(port)
    check(c.open() == OK * 3, "eleventh client served beside ten trickling connections")
    c.s.sendall(block(command=12)[:50])
    for i, x in enumerate(trickled):
        left = DEADLINE + MARGIN - (time.monotonic() - start)
        check(closed_within(x, max(left, 0.1)), "trickling connection %d closed" % i)
        x.close()
    elapsed = time.monotonic() - start
    stop.set()
    t.join(TIMEOUT)
    check(elapsed >= DEADLINE - 0.5, "trickling connections closed at the deadline (%.1f s)" % elapsed)
    check(closed_within(c, MARGIN), "opened connection trickling its next block closed")
    c.close()


def scenario_trickle_image(port):
    """An image sent a byte every 0.25 s is cut at its deadline, not kept
    open for as long as the bytes keep coming."""
    c = Client(port)
    check(c.open() == OK * 3, "OPEN")
    seq = c.request(NEW_PAIR) + c.byte()
    data = texture(64, 48, 0, 0, 3).tobytes()
    start = time.monotonic()
    c.s.sendall(struct.pack("<7i", 64, 48, 3, 0, len(data), 0, 1))
    c.s.settimeout(0.25)
    reply = b""
    for i in range(len(data)):
        if time.monotonic() - start > DEADLINE + MARGIN:
            break
        try:
            c.s.sendall(data[i:i + 1])
            reply = c.s.recv(1)
        except socket.timeout:
            continue
        except OSError:
            break
        break
    elapsed = time.monotonic() - start
    check(seq + reply == OK + OK + REFUSED, "trickled image refused: %r" % (seq + reply))
    check(DEADLINE - 0.5 <= elapsed <= DEADLINE + MARGIN, "cut after %.1f s" % elapsed)
    check(closed_within(c, MARGIN), "trickled image's connection closed")
    c.close()
    scenario_all_slots(port)


def scenario_silent(port):
    """A client that stops answering progress polls has its connection
    shut down after the block deadline, and its slot comes free."""
    c = Client(port)
    a, b = texture(96, 80, 0, 0, 1), texture(96, 80, 1.0, 0.5, 1)
    check(c.open() == OK * 3, "OPEN")
    check(c.new_pair(a, b) == OK * 5, "NEW_PAIR")
    check(c.setup() == OK * 3, "FLOW_SETUP")
    seq = c.request(ANALYZE) + c.byte() + c.byte()
    check(seq == OK + OK + POLL, "first poll: %r" % seq)
    start = time.monotonic()
    check(closed_within(c, DEADLINE + MARGIN), "silent client's connection closed")
    elapsed = time.monotonic() - start
    check(DEADLINE - 0.5 <= elapsed <= DEADLINE + MARGIN, "closed after %.1f s" % elapsed)
    c.close()
    time.sleep(0.5)
    scenario_all_slots(port)


def scenario_idle(port):
    """A connection that sends a request now and then stays; one that sends
    nothing is closed after the idle limit."""
    busy = Client(port)
    check(busy.open() == OK * 3, "busy OPEN")
    idle = Client(port)
    check(idle.open() == OK * 3, "idle OPEN")
    start = time.monotonic()
    for _ in range(int(IDLE / 0.75) + 2):
        time.sleep(0.75)
        check(busy.request(12) == OK, "unknown command answered")
    check(closed_within(idle, IDLE + MARGIN - (time.monotonic() - start)), "idle connection closed")
    elapsed = time.monotonic() - start
    check(IDLE - 0.5 <= elapsed <= IDLE + MARGIN, "idle connection closed after %.1f s" % elapsed)
    check(busy.close_cmd() == OK * 2, "busy connection still served")
    busy.close()
    idle.close()


def scenario_refusals(port):
    """Requests whose arithmetic would not be finite, or whose work is far
    beyond any frame's, are refused in place of the first step; the
    connection then analyses normally, and its flows are numbers."""
    c = Client(port)
    a, b = texture(320, 240, 0, 0, 1), texture(320, 240, 1.5, -1.0, 1)
    check(c.open() == OK * 3, "OPEN")
    check(c.new_pair(a, b) == OK * 5, "NEW_PAIR")
    check(c.setup() == OK * 3, "FLOW_SETUP")
    nan, inf = float("nan"), float("inf")
    refused = [
        dict(sigma2_last=-1.0), dict(sigma1_first=-0.5), dict(sigma1_last=nan),
        dict(smoothness=inf), dict(smoothness=nan), dict(data_weight=nan), dict(smooth_weight=-inf),
        dict(gnc_stages=1000, sor_iterations=10000, block_match=1, block_size=32, block_range=64),
        dict(gnc_stages=3, sor_iterations=15, block_match=1, block_size=32, block_range=64),
        dict(gnc_stages=1000, sor_iterations=10000),
    ]
    for values in refused:
        saved = dict(c.params)
        c.params.update(values)
        seq, polls = c.analyze()
        check(seq == OK + REFUSED and polls == 0, "ANALYZE with %r refused: %r" % (values, seq))
        c.params = saved
    seq, flow = c.get_flows()
    check(seq == OK + REFUSED, "no flows after the refusals: %r" % seq)
    # Within the limits, unusual values either give flows that are all
    # numbers or fail the analysis; never a success with NaN in it.
    seq, _ = c.analyze()
    check(seq == OK + OK + DONE + OK, "ANALYZE with the defaults: %r" % seq)
    for values in (dict(smoothness=150.0, data_weight=1e30), dict(sigma2_first=0.0, sigma2_last=0.0),
                   dict(smoothness=-50.0), dict(smooth_weight=1e30)):
        saved = dict(c.params)
        c.params.update(values)
        seq, _ = c.analyze()
        c.params = saved
        check(seq in (OK + OK + DONE + OK, OK + OK + DONE + REFUSED), "ANALYZE with %r: %r" % (values, seq))
        got, flow = c.get_flows()
        if seq == OK + OK + DONE + OK:
            check(got == OK * 4 and flow is not None and bool(np.isfinite(flow).all()),
                  "finite flows with %r" % values)
        else:
            check(got == OK + REFUSED, "no flows after a failed analysis with %r" % values)
    check(c.close_cmd() == OK * 2, "CLOSE")
    c.close()


def timed_flow(port, a, b):
    c = Client(port)
    check(c.open() == OK * 3, "OPEN")
    start = time.monotonic()
    check(c.new_pair(a, b) == OK * 5, "NEW_PAIR")
    check(c.setup() == OK * 3, "FLOW_SETUP")
    seq, _ = c.analyze()
    check(seq == OK + OK + DONE + OK, "ANALYZE %r" % seq)
    seq, flow = c.get_flows()
    check(seq == OK * 4 and flow is not None, "GET_FLOWS")
    elapsed = time.monotonic() - start
    c.close_cmd()
    c.close()
    return elapsed


def scenario_fair(port, limit=None):
    """A heavy analysis within the limit slows a normal 320x240 flow on
    another connection by no more than `limit` times, and its halt takes
    effect within a second. Each side is measured once, as the fastest of
    five flows. Without a limit only the turns and the halt are checked,
    beside a lighter analysis (a quicker run under the sanitizers)."""
    a, b = texture(320, 240, 0, 0, 3), texture(320, 240, 2.0, 1.0, 3)
    alone = min(timed_flow(port, a, b) for _ in range(5))
    heavy = Client(port)
    hw, hh = (960, 720) if limit is not None else (640, 480)
    ha, hb = texture(hw, hh, 0, 0, 3), texture(hw, hh, 1.0, 0.5, 3)
    check(heavy.open() == OK * 3, "heavy OPEN")
    check(heavy.new_pair(ha, hb) == OK * 5, "heavy NEW_PAIR")
    check(heavy.setup(flow_channels=3, gnc_stages=24, sor_iterations=2000, finest_level=0) == OK * 3,
          "heavy FLOW_SETUP")
    state = {"halt": False, "polls": 0}

    def run_heavy():
        state["seq"] = heavy.request(ANALYZE) + heavy.byte()
        while True:
            got = heavy.byte()
            if got != POLL:
                state["end"] = got + heavy.byte()
                state["ended"] = time.monotonic()
                return
            state["polls"] += 1
            answer = HALT if state["halt"] else POLL
            heavy.s.sendall(answer)
            heavy.byte()

    t = threading.Thread(target=run_heavy)
    t.start()
    for _ in range(100):
        if state["polls"] >= 2:
            break
        time.sleep(0.05)
    beside = min(timed_flow(port, a, b) for _ in range(5))
    still_running = t.is_alive()
    halted = time.monotonic()
    state["halt"] = True
    t.join(TIMEOUT)
    check(not t.is_alive(), "heavy analysis ended")
    check(still_running, "heavy analysis was still running beside the normal flows")
    if limit is not None:
        check(beside <= limit * alone, "normal flow %.3f s beside the heavy one, %.3f s alone" % (beside, alone))
    took = state.get("ended", halted + 99) - halted
    check(took <= 1.0, "halt took %.2f s" % took)
    check(state.get("seq") == OK + OK and state.get("end") == DONE + OK,
          "heavy ANALYZE halted: %r %r" % (state.get("seq"), state.get("end")))
    check(heavy.close_cmd() == OK * 2, "heavy CLOSE")
    heavy.close()
    print("alone %.3f s, beside %.3f s (%.2fx), halt %.3f s" % (alone, beside, beside / alone, took))


def scenario_quit(port):
    other = Client(port)
    check(other.open() == OK * 3, "bystander OPEN")
    c = Client(port)
    check(c.open() == OK * 3, "OPEN")
    check(c.close_cmd(QUIT) == OK * 2, "QUIT answered")
    c.close()


def main(scenarios=None):
    """Runs the scenario named on the command line, from `scenarios` (a
    module's globals) or this module's own."""
    scenario, port = sys.argv[1], int(sys.argv[2])
    (scenarios or globals())["scenario_" + scenario](port, *[float(a) for a in sys.argv[3:]])
    if failures:
        print("%d check(s) failed" % len(failures))
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
