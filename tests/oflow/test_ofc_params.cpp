// The request block: layout and defaults against Python's struct packing,
// the block reader on both byte orders, and the service's progress poll.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "kxtest.h"
#include "ofc_params.h"

namespace {

// Every field in wire order: offset, struct code, default, and a value a
// test sender puts there.
struct Field {
  int offset;
  char code;  // 'i' int32, 'f' float, 'B' byte followed by 3 pad bytes
  double def;
  double custom;
};

// Entries must stay in ascending order without gaps, because the format string and the value list
// are both built by walking this table. Each entry takes 4 bytes, padding included, so 39 entries
// make the 156-byte block.
const Field kFields[] = {
    {0, 'i', 1, 1},        {4, 'i', 0, 4},          {8, 'f', 10, 12.5},     {12, 'f', 10, 3.25},
    {16, 'f', 1, 0.5},     {20, 'f', 0.05, 0.125},  {24, 'f', 50, 75},      {28, 'f', 35, 20},
    {32, 'f', 3, 6},       {36, 'i', 0, 2},         {40, 'B', 0, 1},        {44, 'i', 0, -1},
    {48, 'i', 3, 5},       {52, 'i', 15, 30},       {56, 'i', 1, 0},        {60, 'f', 15, 40},
    {64, 'B', 0, 1},       {68, 'i', 8, 4},         {72, 'i', 12, 6},       {76, 'f', 2, 1.5},
    {80, 'i', 2, 1},       {84, 'f', 4, 2.5},       {88, 'i', 2, 3},        {92, 'i', 1, 3},
    {96, 'i', 3, 1},       {100, 'f', 0, 0.25},     {104, 'f', 0, 1.75},    {108, 'f', 0, 2},
    {112, 'f', 0, 3},      {116, 'i', 10, 7},       {120, 'i', 0, 0},       {124, 'i', 0, 0},
    {128, 'f', 0, 0.375},  {132, 'f', 0, 0.625},    {136, 'f', 0, 0},       {140, 'f', 0, 0},
    {144, 'f', 0, -0.5},   {148, 'i', 0, 2},        {152, 'i', 0, 0},
};

// An explicit '<' or '>' makes Python's struct use standard sizes with no alignment of its own, so
// the padding after a byte field has to be spelled out. The "3x" writes three zero bytes and
// consumes no argument, which keeps one value per table entry.
std::string struct_format(char order) {
  std::string f(1, order);
  for (const Field& fd : kFields) f += fd.code == 'B' ? std::string("B3x") : std::string(1, fd.code);
  return f;
}

std::string values(bool custom) {
  std::string v;
  for (const Field& fd : kFields) {
    const double x = custom ? fd.custom : fd.def;
    // Integers go through long long so that they print without a decimal point, since struct
    // refuses a float for an 'i' code. Floats get the six decimals of std::to_string, so a table
    // value needing more would be packed rounded.
    v += fd.code == 'f' ? std::to_string(x) : std::to_string(static_cast<long long>(x));
    // The comma left after the last value is legal in a Python call.
    v += ",";
  }
  return v;
}

// Packs the given values with Python's struct module into a file.
std::string python_pack(const kxtest::TempDir& dir, char order, bool custom) {
  const std::string out = dir / (custom ? "custom.bin" : "defaults.bin");
  const std::string script = "import struct,sys\nopen(sys.argv[1],'wb').write(struct.pack('" +
                             struct_format(order) + "'," + values(custom) + "))\n";
  kxtest::CommandResult r = kxtest::run({KX_PYTHON, "-c", script, out}, true);
  // This check does not stop the test, so callers assert the 156-byte size before using the
  // result.
  EXPECT_EQ(r.status, 0) << r.output;
  return kxtest::read_file(out);
}

struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~SocketPair() {
    close(fd[0]);
    close(fd[1]);
  }
};

// Reads a field by its table offset rather than by member name, so a member that moved in the
// struct shows up as a wrong value. A double holds every int32 and float exactly, which lets
// callers compare with plain equality.
double field_value(const ofc_params& p, const Field& fd) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&p);
  if (fd.code == 'B') return bytes[fd.offset];
  if (fd.code == 'f') {
    float f;
    memcpy(&f, bytes + fd.offset, 4);
    return f;
  }
  int32_t i;
  memcpy(&i, bytes + fd.offset, 4);
  return i;
}

TEST(OfcParams, DefaultsMatchThePackedTable) {
  kxtest::TempDir dir;
  const std::string golden = python_pack(dir, '<', false);
  ASSERT_EQ(golden.size(), 156u);
  ofc_params p;
  memset(&p, 0xa5, sizeof p);  // padding must be written, not inherited
  ofc_params_init(&p);
  // The whole struct is compared, padding included. The golden block is packed little-endian, so
  // this expects a host of that order.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&p), sizeof p), golden);
}

TEST(OfcParams, BlockFromABigEndianSenderIsDecoded) {
  kxtest::TempDir dir;
  const std::string wire = python_pack(dir, '>', true);
  ASSERT_EQ(wire.size(), 156u);
  SocketPair s;
  ASSERT_EQ(write(s.fd[1], wire.data(), wire.size()), 156);
  ofc_params p;
  ASSERT_TRUE(get_ofc_message(s.fd[0], &p));
  unsigned char ack = 0;
  ASSERT_EQ(read(s.fd[1], &ack, 1), 1);
  EXPECT_EQ(ack, REPLY_OK);
  for (const Field& fd : kFields) {
    if (fd.offset == 0) continue;  // the marker is left as read
    // The expected value is narrowed to float as the wire format does. Offset 148 is sent as 2 but
    // must read back as 0, the one value the reader replaces.
    const double expected = fd.offset == 148 ? 0.0 : static_cast<double>(static_cast<float>(fd.custom));
    EXPECT_EQ(field_value(p, fd), expected) << "offset " << fd.offset;
  }
  // The marker keeps the sender's bytes 0, 0, 0, 1 although the other fields are now in host
  // order, so it still tells how the block arrived, not how it is stored.
  EXPECT_EQ(memcmp(&p.byte_order, "\0\0\0\1", 4), 0);
  EXPECT_EQ(p.pad40[0] | p.pad40[1] | p.pad40[2] | p.pad64[0] | p.pad64[1] | p.pad64[2], 0);
}

TEST(OfcParams, NativeBlockIsTakenAsSentButForFieldMode) {
  ofc_params sent;
  ofc_params_init(&sent);
  sent.command = OFC_CMD_ANALYZE;
  sent.smoothness = 80.0f;
  sent.fix_brightness = 1;
  sent.field_mode = 3;
  SocketPair s;
  ASSERT_EQ(write(s.fd[1], &sent, sizeof sent), 156);
  ofc_params got;
  ASSERT_TRUE(get_ofc_message(s.fd[0], &got));
  // The expected copy is adjusted to the one forced field, so the comparison can cover every other
  // byte of the block.
  sent.field_mode = 0;
  EXPECT_EQ(memcmp(&sent, &got, sizeof sent), 0);
  // A null destination still reads and acknowledges the block.
  ASSERT_EQ(write(s.fd[1], &sent, sizeof sent), 156);
  EXPECT_TRUE(get_ofc_message(s.fd[0], nullptr));
  char acks[2];
  // One acknowledgement byte per call: both are already queued here, so a single read collects the
  // two.
  EXPECT_EQ(read(s.fd[1], acks, 2), 2);
}

TEST(OfcParams, ShortBlockIsRefusedWithoutAcknowledgement) {
  SocketPair s;
  char part[100] = {};
  ASSERT_EQ(write(s.fd[1], part, sizeof part), 100);
  // Ending the stream after 100 of 156 bytes gives the reader an end of file; with the stream open
  // it would wait for the other 56.
  shutdown(s.fd[1], SHUT_WR);
  ofc_params p;
  EXPECT_FALSE(get_ofc_message(s.fd[0], &p));
  char byte;
  // Closing this direction makes the read below return 0 when nothing was sent, instead of
  // blocking.
  shutdown(s.fd[0], SHUT_WR);
  EXPECT_EQ(read(s.fd[1], &byte, 1), 0) << "nothing is sent for a short block";
}

TEST(ProgressPoll, AnswersEchoesAndFailures) {
  // An unknown answer and a vanished client both yield POLL_FAILED, but only the former gets an
  // echo.
  struct Case {
    int answer;  // -1: the client has gone
    unsigned char expected;
  } cases[] = {{POLL_CONTINUE, POLL_CONTINUE}, {POLL_HALT, POLL_HALT}, {'x', POLL_FAILED}, {-1, POLL_FAILED}};
  for (const Case& c : cases) {
    SocketPair s;
    if (c.answer >= 0) {
      unsigned char a = static_cast<unsigned char>(c.answer);
      // The answer is queued before the poll runs, since one thread plays both client and service.
      ASSERT_EQ(write(s.fd[1], &a, 1), 1);
    } else {
      shutdown(s.fd[1], SHUT_WR);
    }
    EXPECT_EQ(analyze_progress_poll(s.fd[0], false), c.expected) << c.answer;
    unsigned char seen[2] = {};
    // The service's question comes first and the echo second; both were written before the poll
    // returned.
    const ssize_t n = read(s.fd[1], seen, 2);
    EXPECT_EQ(seen[0], POLL_CONTINUE);
    if (c.answer >= 0) {
      ASSERT_EQ(n, 2);
      EXPECT_EQ(seen[1], c.answer) << "the answer is echoed";
    }
  }
  SocketPair s;
  // With the done flag set the poll must not wait for a reply: none is queued and the client end
  // stays open.
  EXPECT_EQ(analyze_progress_poll(s.fd[0], true), POLL_DONE);
  unsigned char done = 0;
  ASSERT_EQ(read(s.fd[1], &done, 1), 1);
  EXPECT_EQ(done, POLL_DONE);
  // A descriptor that cannot be used is reported as an ordinary failed poll.
  EXPECT_EQ(analyze_progress_poll(-1, false), POLL_FAILED);
}

}  // namespace
