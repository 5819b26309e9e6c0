// Sockets: wire forms checked byte for byte and against a Python peer, bulk
// transfer, line I/O, the ping exchange, waits, and the address helpers.
// All traffic stays on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kx_heap.h"
#include "kx_netio.h"
#include "kxtest.h"

namespace {

// A connected stream pair: [0] for the code under test, [1] for the test.
struct StreamPair {
  int fd[2] = {-1, -1};
  // ASSERT macros return from the function they stand in, which a constructor does not allow. A
  // failed socketpair is therefore only recorded, and the test body still runs.
  StreamPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~StreamPair() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  // The bytes go out in one write with nobody reading yet, so they must fit into the socket
  // buffer. With then_close only the sending direction is shut: the reader gets the bytes and then
  // end of stream, while fd[1] can still be drained. A failed ASSERT leaves feed but not the
  // calling test.
  void feed(const std::string& bytes, bool then_close) {
    ASSERT_EQ(write(fd[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    if (then_close) shutdown(fd[1], SHUT_WR);
  }
  // Blocks until n bytes have come, the stream ends or a read fails, then returns what it got. A
  // caller asking for more than was sent must first shut down the sending side, or this waits
  // forever.
  std::string drain(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = read(fd[1], out.data() + got, n - got);
      if (r <= 0) break;
      got += r;
    }
    out.resize(got);
    return out;
  }
};

// A listening TCP socket on 127.0.0.1 and a client connected to it.
struct LoopbackConnection {
  Netio io;
  int port = kxtest::free_tcp_port();
  int listener = -1, client = -1, server = -1;
  // One thread can do both ends because the kernel completes the connection from the backlog. That
  // fixes the order: listen before the client connects, accept last. tcp_server_open is followed
  // by an explicit listen here, as in the other tests that accept connections.
  LoopbackConnection() {
    listener = io.tcp_server_open(port);
    EXPECT_GE(listener, 0) << io.tcp_error();
    EXPECT_EQ(listen(listener, 4), 0);
    client = io.tcp_client_open("127.0.0.1", nullptr, port, 0);
    EXPECT_GE(client, 0) << io.tcp_error();
    server = io.tcp_server_accept(listener);
    EXPECT_GE(server, 0) << io.tcp_error();
  }
  // A test that closes one of these itself must set the member to -1. Otherwise the same number is
  // closed twice, and by then it may belong to another descriptor.
  ~LoopbackConnection() {
    for (int f : {listener, client, server})
      if (f >= 0) close(f);
  }
};

std::string python() { return KX_PYTHON; }

// Bounded wait for a datagram, so that a lost probe fails the test instead
// of hanging it.
bool wait_readable(Netio& io, int sock) {
  // At most 50 waits are made. The result is a bit mask over the array, so with a single socket at
  // index 0 a readable socket gives exactly 1; a timeout (0) or an error (-1) just uses up a try.
  for (int tries = 0; tries < 50; ++tries)
    if (io.wait_on_sockets(&sock, 1, 100000) == 1) return true;
  return false;
}

}  // namespace

TEST(NetioTest, PutIntSendsMarkerThenValueInSenderOrder) {
  StreamPair p;
  Netio io;
  ASSERT_TRUE(io.put_int(p.fd[0], 5));
  // Each number travels as 8 bytes: the marker 1, then the value, both in the sender's byte order.
  // The bytes written here are the little-endian form, so this check expects such a host. The
  // explicit length is needed because the literal contains NULs.
  const std::string want("\x01\x00\x00\x00\x05\x00\x00\x00", 8);
  EXPECT_EQ(p.drain(8), want);

  // Round trip of both kinds through our own reader.
  ASSERT_TRUE(io.put_int(p.fd[0], -123456));
  ASSERT_TRUE(io.put_float(p.fd[0], 2.75f));
  StreamPair back;
  // 16 bytes are the two records, int then float. They are moved by hand from the first pair to a
  // second one, since what io writes to p.fd[0] comes out at the test's end and not at its own.
  back.feed(p.drain(16), true);
  int i = 0;
  float f = 0;
  EXPECT_TRUE(io.get_int(back.fd[0], &i));
  EXPECT_EQ(i, -123456);
  EXPECT_TRUE(io.get_float(back.fd[0], &f));
  EXPECT_EQ(f, 2.75f);
}

TEST(NetioTest, BigEndianPythonSenderIsReadInOurOrder) {
  Netio io;
  int port = kxtest::free_tcp_port();
  int listener = io.tcp_server_open(port);
  ASSERT_GE(listener, 0) << io.tcp_error();
  ASSERT_EQ(listen(listener, 1), 0);
  // The peer connects, sends and closes before we accept: the backlog holds it.
  std::string script =
      "import socket,struct\n"
      "s=socket.create_connection(('127.0.0.1'," + std::to_string(port) + "),timeout=5)\n"
      "s.sendall(struct.pack('>ii',1,5)+struct.pack('>if',1,-1.5)+struct.pack('>ii',1,7)[:4])\n"
      "s.close()\n";
  auto r = kxtest::run({python(), "-c", script}, true);
  // Checked before the accept: had the script failed to connect, the accept could wait for a
  // client that never comes.
  ASSERT_EQ(r.status, 0) << r.output;
  int conn = io.tcp_server_accept(listener);
  ASSERT_GE(conn, 0) << io.tcp_error();
  EXPECT_TRUE(io.peer_is_loopback());
  int v = 0;
  float f = 0;
  // The peer sent 00 00 00 01 00 00 00 05. Read in little-endian order the marker is 0x01000000
  // instead of 1, which is how a reader can tell that the value after it has to be swapped to give
  // 5.
  EXPECT_TRUE(io.get_int(conn, &v));
  EXPECT_EQ(v, 5);
  EXPECT_TRUE(io.get_float(conn, &f));
  EXPECT_EQ(f, -1.5f);
  // Only the marker of the third number arrived: a short read gives 0 and false.
  v = 99;
  // v was set to 99 so that the 0 seen afterwards can only have been stored by get_int itself. The
  // script sent 8 + 8 + 4 bytes, so the marker is complete and the value is missing.
  EXPECT_FALSE(io.get_int(conn, &v));
  EXPECT_EQ(v, 0);
  close(conn);
  close(listener);
}

TEST(NetioTest, WritenOfManyChunksArrivesWhole) {
  LoopbackConnection c;
  ASSERT_GE(c.server, 0);
  const int n = 200000;
  std::vector<char> data(n), got(n, 0);
  // The low byte of i * 131 repeats every 256 bytes, and the i >> 8 term makes neighbouring blocks
  // differ: index 0 gives 0, index 256 gives 1. A chunk that was lost, repeated or moved by 256
  // bytes would thus show up.
  for (int i = 0; i < n; ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 8));
  int read_count = -2;
  // The reader has to run beside the writer: 200000 bytes may not fit into the socket buffers, and
  // a writer without a reader would then block for good. read_count and got may be looked at only
  // after the join.
  std::thread reader([&] { read_count = c.io.readn(c.server, got.data(), n); });
  EXPECT_EQ(c.io.writen(c.client, data.data(), n), n);
  reader.join();
  EXPECT_EQ(read_count, n);
  EXPECT_TRUE(data == got);
}

TEST(NetioTest, VanishedPeerGivesErrorResultsNotSignals) {
  // The default SIGPIPE action would end this test program if a write raised it.
  LoopbackConnection c;
  ASSERT_GE(c.server, 0);
  close(c.server);
  c.server = -1;
  // 8 MiB, so that the transfer is still under way when the closed peer's reset comes back. A
  // small first write could be taken into the kernel's buffer and be reported as a success.
  std::vector<char> big(8 << 20, 'x');
  EXPECT_EQ(c.io.writen(c.client, big.data(), static_cast<int>(big.size())), -1);
  // The connection is already known to be broken by now, so even these few bytes fail at once.
  // This is why the large write has to come first.
  EXPECT_EQ(c.io.putstring(c.client, "QUIT\n"), -1);
  EXPECT_FALSE(c.io.put_int(c.client, 1));

  // A reader whose peer closes part way sees a short count.
  StreamPair p;
  p.feed("abc", true);
  char buf[16];
  EXPECT_EQ(c.io.readn(p.fd[0], buf, 10), 3);
}

TEST(NetioTest, GetstringCutsLinesBySizeAndEndOfStream) {
  struct Case {
    const char* input;
    // Size of the buffer with its NUL, so at most size - 1 characters are stored. A line ended by
    // its newline returns the stored length; one cut by size or end of stream returns one more, as
    // "abcd" with 5. With stripping, an empty line and an ended stream both give 0.
    int size;
    const char* stored;
    int result;
    const char* stripped;
    int strip_result;
    const char* why;
  } cases[] = {
      {"ab\n", 5, "ab\n", 3, "ab", 2, "line with newline"},
      {"abcdefg\n", 5, "abcd", 5, "abcd", 5, "cut by size"},
      {"xy", 5, "xy", 3, "xy", 3, "cut by end of stream"},
      {"", 5, "", 0, "", 0, "stream already ended"},
      {"q\n", 1, "", 1, "", 1, "no room but the NUL"},
      {"\n", 4, "\n", 1, "", 0, "empty line"},
  };
  Netio io;
  for (const Case& k : cases) {
    for (int strip = 0; strip < 2; ++strip) {
      StreamPair p;
      p.feed(k.input, true);
      char buf[32];
      // The filler lets the last check of the loop see whether the byte just behind the allowed
      // size was touched. buf must stay larger than the largest size in the table.
      std::memset(buf, '#', sizeof buf);
      int r = strip ? io.getstring_strip(p.fd[0], buf, k.size)
                    : io.getstring(p.fd[0], buf, k.size);
      EXPECT_EQ(r, strip ? k.strip_result : k.result) << k.why;
      EXPECT_STREQ(buf, strip ? k.stripped : k.stored) << k.why;
      EXPECT_EQ(buf[k.size > 0 ? k.size : 0], '#') << k.why << ": wrote past size";
    }
  }
}

TEST(NetioTest, PutstringStripSendsOneNewline) {
  struct Case {
    const char* text;
    const char* sent;
    int result;
  } cases[] = {{"ok\n\n\n", "ok\n", 3}, {"ok", "ok", 2}, {"ok\n", "ok\n", 3}, {"\n\n", "\n", 1}};
  Netio io;
  for (const Case& k : cases) {
    StreamPair p;
    // The result counts the bytes sent, not the length of the text: "ok" with three newlines goes
    // out as "ok" with one and gives 3. A text without a newline gets none added.
    EXPECT_EQ(io.putstring_strip(p.fd[0], k.text), k.result) << k.text;
    shutdown(p.fd[0], SHUT_WR);
    EXPECT_EQ(p.drain(64), k.sent);
  }
  StreamPair p;
  EXPECT_EQ(io.putstring(p.fd[0], "a\n\n"), 3);
  EXPECT_EQ(p.drain(3), "a\n\n");
}

TEST(NetioTest, ClosedDescriptorArgumentsReturnAtOnce) {
  Netio io;
  char buf[8];
  EXPECT_EQ(io.readn(-1, buf, 8), -1);
  EXPECT_EQ(io.writen(-1, buf, 8), -1);
  EXPECT_EQ(io.getstring(-1, buf, 8), -1);
  EXPECT_FALSE(io.put_int(-1, 1));
  EXPECT_EQ(io.read_from(-1, buf, 8, nullptr), -1);
  // set_blocking and handle_ping report the bad descriptor as 1, unlike the -1 of the other int
  // calls here. Callers cannot test all of them for a negative result.
  EXPECT_EQ(io.set_blocking(-1, true), 1);
  EXPECT_EQ(io.handle_ping(-1, "x"), 1);
  EXPECT_EQ(io.tcp_ping_or_connect(-1, 3, true), -1);
  EXPECT_EQ(io.close_socket(-1), -1);
}

TEST(NetioTest, ServersBindLoopbackUnlessTold) {
  Netio io;
  int port = kxtest::free_tcp_port();
  for (int udp = 0; udp < 2; ++udp) {
    int s = udp ? io.dgram_open(port) : io.tcp_server_open(port);
    ASSERT_GE(s, 0) << io.tcp_error();
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // getsockname fills the address in network order, while INADDR_LOOPBACK and port are in host
    // order, hence the ntohl and ntohs below. TCP and UDP ports are separate, so both rounds can
    // use the same number.
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
    EXPECT_EQ(ntohl(a.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(ntohs(a.sin_port), port);
    close(s);
  }
  // Listening on every interface has to be asked for by address. The port can be bound again at
  // once because the earlier socket was closed without ever having had a connection.
  int any = io.tcp_server_open(port, "0.0.0.0");
  ASSERT_GE(any, 0) << io.tcp_error();
  close(any);
}

TEST(NetioTest, OpenErrorsLeaveTheirTexts) {
  Netio io;
  EXPECT_STREQ(io.tcp_error(), "");
  EXPECT_EQ(io.tcp_client_open("127.0.0.1", nullptr, 0, 0), -1);
  EXPECT_STREQ(io.tcp_error(), "Netio::tcp_client_open(): Must specify either service or port.");
  // Here a service name is given, so the failure comes from looking it up and not from the port
  // being 0 as in the call before.
  EXPECT_EQ(io.tcp_client_open("127.0.0.1", "no-such-service-kx", 0, 0), -1);
  EXPECT_STREQ(io.tcp_error(), "Netio::tcp_client_open(): Unknown service: no-such-service-kx/tcp");
  // Nothing listens on a port that was free a moment ago.
  EXPECT_EQ(io.tcp_client_open("127.0.0.1", nullptr, kxtest::free_tcp_port(), 0), -1);
  EXPECT_STREQ(io.tcp_error(), "Netio::tcp_client_open(): Cannot connect to server.");

  LoopbackConnection c;  // the port is now taken
  ASSERT_GE(c.listener, 0);
  EXPECT_EQ(io.tcp_server_open(c.port), -1);
  // rfind with position 0 matches only at the start, so this is a prefix test. What follows the
  // opening bracket is left open, and the whole text is printed on failure.
  EXPECT_EQ(std::string(io.tcp_error()).rfind(
                "Netio::tcp_server_open(): Cannot bind socket to specified port. (", 0),
            0u)
      << io.tcp_error();
}

TEST(NetioTest, WaitOnSocketsReportsReadableOnes) {
  StreamPair a, b;
  Netio io;
  // The place in this array decides the bit in the result: a is bit 0 and b is bit 1. Data on b
  // alone gives 2, data on both gives 1 + 2 = 3.
  int socks[2] = {a.fd[0], b.fd[0]};
  EXPECT_EQ(io.wait_on_sockets(socks, 2, 0), 0);
  b.feed("x", false);
  EXPECT_EQ(io.wait_on_sockets(socks, 2, 0), 2);
  // Waiting does not consume anything, so the "x" is still unread and even a timeout of -1 returns
  // immediately.
  EXPECT_EQ(io.wait_on_sockets(socks, 2, -1), 2);
  a.feed("y", false);
  EXPECT_EQ(io.wait_on_sockets(socks, 2, 100000), 3);
  int bad[1] = {-1};
  EXPECT_EQ(io.wait_on_sockets(bad, 1, 0), -1);
  EXPECT_EQ(std::string(io.tcp_error()).rfind("Netio::wait_on_sockets(): select failed (", 0), 0u);
}

TEST(NetioTest, PingStringNamesTheSystem) {
  Netio io;
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  std::string text = io.ping_string("orvisk", "2.1");
  std::string head = std::string("orvisk V2.1 on ") + u.sysname + " Version " + u.release + " (" +
                     u.machine + ") (up ";
  EXPECT_EQ(text.rfind(head, 0), 0u) << text;
  int uptime = -2;
  char tail[16] = "";
  // If the text is shorter than the expected head, min keeps the pointer inside the string, as the
  // failed EXPECT above does not stop the test. The width 15 leaves room for the NUL in tail.
  EXPECT_EQ(std::sscanf(text.c_str() + std::min(head.size(), text.size()), "%d secs%15s", &uptime,
                        tail),
            2)
      << text;
  EXPECT_STREQ(tail, ")");
  // An uptime of -1 is accepted as a result. uptime starts at -2 so that this can be told from a
  // number that was not parsed at all.
  EXPECT_GE(uptime, -1);
}

TEST(NetioTest, PingServiceAnswersOurProbeAndPythons) {
  Netio io;
  int port = kxtest::free_tcp_port();
  int listener = io.tcp_server_open(port);
  ASSERT_GE(listener, 0) << io.tcp_error();
  ASSERT_EQ(listen(listener, 1), 0);
  int ping_sock = io.dgram_open(port);
  ASSERT_GE(ping_sock, 0) << io.tcp_error();
  const std::string text = io.ping_string("orvisk", "1.0");

  // Our probe: the service's loop sees bit 1 and answers through handle_ping.
  bool sent = false;
  char reply[Netio::kPingTextSize];
  // send_ping waits for its reply, so it needs a thread of its own while the main thread plays the
  // service. Until the join no ASSERT may be used: returning with a joinable thread would
  // terminate the program.
  std::thread prober([&] {
    Netio client;
    sent = client.send_ping("127.0.0.1", static_cast<unsigned short>(port), 5000, reply,
                            sizeof reply);
  });
  // If the probe never arrives the answer is skipped, and send_ping gives up after its own
  // timeout, so the join below still returns.
  if (wait_readable(io, ping_sock)) {
    EXPECT_EQ(io.tcp_ping_or_connect(listener, ping_sock, true), 2);
    EXPECT_EQ(io.handle_ping(ping_sock, text.c_str()), static_cast<int>(text.size() + 1));
  }
  prober.join();
  ASSERT_TRUE(sent);
  // send_ping takes back at most 128 bytes of the text.
  EXPECT_EQ(std::string(reply), text.substr(0, Netio::kPingReceiveSize));

  // Python's probes: the reply is the text and its NUL, whatever the probe says.
  std::vector<int> answered;
  // Answers up to two probes and stops early when one does not come, so the join cannot hang if
  // the script fails. answered belongs to this thread until then.
  std::thread server([&] {
    for (int i = 0; i < 2 && wait_readable(io, ping_sock); ++i)
      answered.push_back(io.handle_ping(ping_sock, "svc V1 long enough"));
  });
  std::string script =
      "import socket\n"
      "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
      "s.settimeout(8)\n"
      "for probe in (b'ping', b'anything at all'):\n"
      "  s.sendto(probe,('127.0.0.1'," + std::to_string(port) + "))\n"
      "  d,a=s.recvfrom(1024)\n"
      "  print(d.hex())\n";
  auto r = kxtest::run({python(), "-c", script}, true);
  server.join();
  ASSERT_EQ(r.status, 0) << r.output;
  std::string want = "svc V1 long enough";
  std::string hex;
  char two[3];
  // Builds the same text as Python's d.hex(), with the closing NUL as "00". The unsigned char
  // keeps bytes from 0x80 up from being widened to a negative number, which would print more than
  // two digits.
  for (unsigned char ch : want + std::string(1, '\0')) {
    std::snprintf(two, sizeof two, "%02x", ch);
    hex += two;
  }
  EXPECT_EQ(r.output, hex + "\n" + hex + "\n");
  EXPECT_EQ(answered, (std::vector<int>(2, static_cast<int>(want.size() + 1))));
  close(ping_sock);
  close(listener);
}

TEST(NetioTest, PingToSilentPortTimesOut) {
  Netio io;
  // Filled beforehand to show that a failed ping leaves the caller's buffer as it was.
  char reply[16] = "untouched";
  EXPECT_FALSE(io.send_ping("127.0.0.1", static_cast<unsigned short>(kxtest::free_tcp_port()),
                            200, reply, sizeof reply));
  EXPECT_STREQ(io.tcp_error(), "Netio::send_ping(): Receive (recvfrom()) failed.");
  EXPECT_STREQ(reply, "untouched");
}

TEST(NetioTest, LongPingReplyIsCutAndTerminated) {
  Netio io;
  int port = kxtest::free_tcp_port();
  int ping_sock = io.dgram_open(port);
  ASSERT_GE(ping_sock, 0);
  std::string huge(2000, 'z');
  char reply[8];
  bool ok = false;
  std::thread prober([&] {
    Netio client;
    ok = client.send_ping("127.0.0.1", static_cast<unsigned short>(port), 5000, reply,
                          sizeof reply);
  });
  // The reply is cut to 767 characters and its NUL.
  if (wait_readable(io, ping_sock)) {
    EXPECT_EQ(io.handle_ping(ping_sock, huge.c_str()), Netio::kPingTextSize);
  }
  prober.join();
  ASSERT_TRUE(ok);
  EXPECT_STREQ(reply, "zzzzzzz");  // a full reply buffer still ends in a NUL
  close(ping_sock);
}

TEST(NetioTest, DatagramsCarryHostOrderAddresses) {
  Netio io;
  int port = kxtest::free_tcp_port();
  int a = io.dgram_open(port);
  // Port 0 lets the system choose one; only the receiving socket needs a known port.
  int b = io.dgram_open(0);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // Address and port are passed in host order, so INADDR_LOOPBACK goes in without htonl, and
  // read_from hands the sender's address back in the same order.
  EXPECT_EQ(io.write_to(b, "hello", 5, INADDR_LOOPBACK, port), 5);
  EXPECT_EQ(io.write_to(b, "", 0, INADDR_LOOPBACK, port), -1);  // empty datagram
  char buf[16];
  unsigned from = 0;
  EXPECT_EQ(io.read_from(a, buf, sizeof buf, &from), 5);
  EXPECT_EQ(from, static_cast<unsigned>(INADDR_LOOPBACK));
  EXPECT_EQ(std::string(buf, 5), "hello");
  close(a);
  close(b);
}

TEST(NetioTest, AddressHelpers) {
  Netio io;
  struct Split {
    const char* text;
    const char* host;
    int port;
  } splits[] = {{"host:9603", "host", 9603},
                {"host", "host", -1},
                {"host:x", "host", 0},
                {"h:12:34", "h", 12},
                {":80", "", 80}};
  for (const Split& s : splits) {
    // Starts at 7 so that each expected value must have been stored by the call: -1 means no
    // colon, 0 means no digits after it. In "h:12:34" the host ends at the first colon and the
    // number at the second.
    int port = 7;
    EXPECT_STREQ(io.split_address(s.text, port), s.host) << s.text;
    EXPECT_EQ(port, s.port) << s.text;
  }
  int port = 0;
  std::string long_text(200, 'h');
  EXPECT_EQ(std::strlen(io.split_address(long_text.c_str(), port)), 71u);

  // The address goes in as network order, which is what inet_addr and htonl yield. Each part is
  // padded with blanks to three places.
  EXPECT_STREQ(io.format_address(inet_addr("192.168.0.1")), "192.168.  0.  1");
  EXPECT_STREQ(io.format_address(htonl(INADDR_LOOPBACK)), "127.  0.  0.  1");

  unsigned t0 = io.tick_count();
  usleep(20000);
  // usleep waits at least 20 ms; asking for 15 ticks leaves room for a coarse clock. The unsigned
  // difference stays right even if the counter wraps between the two calls.
  EXPECT_GE(io.tick_count() - t0, 15u);
}

TEST(NetioTest, HostsFileKeepsIpv4RowsAndFirstNames) {
  kxtest::TempDir dir;
  std::string path = dir / "hosts";
  ASSERT_TRUE(kxtest::write_file(path,
                                 "127.0.0.1\tlocalhost loop\n"
                                 "::1 ip6-localhost\n"
                                 "# 10.9.9.9 commented\n"
                                 "\n"
                                 "10.0.0.5\n"
                                 "192.168.1.2 box # the box\n"
                                 "255.255.255.255 broadcast\n"
                                 "172.16.0.1 a\n"
                                 "172.16.0.2 b\n"));
  netio_host_info* t = Netio::read_hosts_file(path.c_str());
  ASSERT_NE(t, nullptr);
  struct Row {
    const char* addr;
    const char* name;
  } want[] = {{"127.0.0.1", "localhost"},
              {"10.0.0.5", nullptr},
              {"192.168.1.2", "box"},
              {"172.16.0.1", "a"},
              {"172.16.0.2", "b"}};
  ASSERT_EQ(t->count, 5);
  EXPECT_GE(t->capacity, 5);
  for (int i = 0; i < 5; ++i) {
    EXPECT_STREQ(t->addrs[i], want[i].addr);
    if (want[i].name)
      EXPECT_STREQ(t->names[i], want[i].name);
    else
      EXPECT_EQ(t->names[i], nullptr);
  }
  Netio io;
  // The table belongs to the caller and is released through this method, which also accepts null.
  io.delete_netio_host_info(t);
  io.delete_netio_host_info(nullptr);
  EXPECT_EQ(Netio::read_hosts_file((dir / "absent").c_str()), nullptr);
}
