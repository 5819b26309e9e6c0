// Image transfer: round trips of every sample type in both byte orders over
// a socket pair, and headers a peer must not get past the checks.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "net_image_io.h"

namespace {

// Both ends belong to the test and are closed on scope exit. The check in the constructor is
// non-fatal, so after a failed socketpair the test carries on with the descriptors it has.
struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~SocketPair() {
    close(fd[0]);
    close(fd[1]);
  }
};

struct ImageDeleter {
  void operator()(image_data* i) const { image_data_delete(i); }
};
using Image = std::unique_ptr<image_data, ImageDeleter>;

// Byte i holds (i * 131 + 7) mod 256, so the data starts 7, 138, 13. Since 131 is odd, no value
// recurs within 256 bytes, and a sample whose bytes are swapped or shifted no longer compares
// equal. A failed allocation comes back as an empty Image, which callers must test for.
Image patterned(int w, int h, int channels, int type) {
  Image img(image_data_create(w, h, channels, type, 1));
  if (!img) return img;
  unsigned char* p = static_cast<unsigned char*>(img->data);
  const size_t n = static_cast<size_t>(img->row_bytes) * h;
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(i * 131 + 7);
  return img;
}

// The cast comes first so that the product is formed in size_t rather than in int.
size_t payload_size(const image_data* img) { return static_cast<size_t>(img->row_bytes) * img->height; }

// Writes on its own thread: payloads are larger than a socket buffer.
void send_async(std::thread& t, int fd, std::vector<char> bytes) {
  // The buffer is moved into the closure, so it outlives the caller's copy. The descriptor is only
  // borrowed: join the thread before the SocketPair closes it.
  t = std::thread([fd, bytes = std::move(bytes)] {
    size_t done = 0;
    while (done < bytes.size()) {
      // A stream write may accept only part of the buffer, so each pass resumes at done.
      ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  });
}

// What a sender of the other byte order puts on the wire for img.
std::vector<char> foreign_bytes(const image_data* img) {
  const int size = net_image_sample_size(img->type);
  // Five words describe the image, the sixth is sent as 0, and the closing 1 shows the byte order:
  // reversed, its set byte lands at the opposite end of the word.
  int32_t words[7] = {img->width, img->height, img->channels, img->type,
                      static_cast<int32_t>(payload_size(img)), 0, 1};
  std::vector<char> out(28 + payload_size(img));
  for (int i = 0; i < 7; ++i) {
    const char* b = reinterpret_cast<const char*>(&words[i]);
    for (int k = 0; k < 4; ++k) out[i * 4 + k] = b[3 - k];
  }
  const char* src = static_cast<const char*>(img->data);
  // Each sample is reversed by itself, never the row or pixel as a whole. With 2-byte samples 7,
  // 138 goes out as 138, 7; with 1-byte samples nothing changes.
  for (size_t s = 0; s < payload_size(img); s += size)
    for (int k = 0; k < size; ++k) out[28 + s + k] = src[s + size - 1 - k];
  return out;
}

TEST(NetImageIo, RoundTripsEveryTypeInBothByteOrders) {
  struct Case {
    int w, h, channels, type;
  } cases[] = {
      {1, 1, 1, IMAGE_TYPE_U8},        // a byte count of 1
      {320, 241, 3, IMAGE_TYPE_U16},   // large enough to need chunked transfers
      {17, 9, 2, IMAGE_TYPE_U32},
      {64, 48, 4, IMAGE_TYPE_FLOAT},   // a flow field: 16 bytes a pixel
  };
  NetImageIo io;
  for (const Case& c : cases) {
    Image img = patterned(c.w, c.h, c.channels, c.type);
    ASSERT_TRUE(img);
    img->reserved = 77;  // not carried: the received image has its own
    for (bool foreign : {false, true}) {
      SocketPair s;
      std::thread writer;
      if (foreign) {
        send_async(writer, s.fd[1], foreign_bytes(img.get()));
      } else {
        // The 320x241 case carries 320 * 241 * 3 * 2 = 462720 bytes, so a put on the reading
        // thread could block with nobody draining the socket. The lambda captures by reference,
        // which holds only because the join comes before s and img go away.
        writer = std::thread([&] { EXPECT_TRUE(io.net_image_put(s.fd[1], img.get())); });
      }
      Image got(io.net_image_get(s.fd[0]));
      // Joining precedes the fatal assertion, because an early return with a joinable std::thread
      // would terminate the process.
      writer.join();
      ASSERT_TRUE(got) << c.w << "x" << c.h << " type " << c.type << " foreign " << foreign;
      EXPECT_EQ(got->width, c.w);
      EXPECT_EQ(got->height, c.h);
      EXPECT_EQ(got->channels, c.channels);
      EXPECT_EQ(got->type, c.type);
      EXPECT_EQ(got->reserved, 0);
      // The comparison is with the sender's host-order data, so in the foreign case it passes only
      // if every sample was swapped back.
      EXPECT_EQ(memcmp(got->data, img->data, payload_size(img.get())), 0)
          << "type " << c.type << " foreign " << foreign;
    }
  }
}

TEST(NetImageIo, HeaderBytesAreTheDocumentedWords) {
  NetImageIo io;
  Image img = patterned(3, 2, 4, IMAGE_TYPE_FLOAT);
  ASSERT_TRUE(img);
  img->reserved = 9;
  SocketPair s;
  // Header and payload come to 28 + 96 = 124 bytes, small enough to sit in the socket buffer
  // without a second thread.
  ASSERT_TRUE(io.net_image_put(s.fd[0], img.get()));
  int32_t words[7];
  ASSERT_EQ(read(s.fd[1], words, 28), 28);
  // The byte count is 3 * 2 * 4 channels * 4 bytes = 96. Unlike the receiver, the sender does pass
  // on the reserved value, here 9, in the sixth word.
  const int32_t expected[7] = {3, 2, 4, 3, 96, 9, 1};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(words[i], expected[i]) << "word " << i;
}

// Each refused header leaves the stream just past its 28 bytes: the byte
// after it is still there to read.
TEST(NetImageIo, MalformedHeadersAreRefusedWithoutReadingOn) {
  // Several rows carry a byte count that agrees with their bad sizes, such as 10 * -4 = -40 or
  // 65536 * 1 = 65536, so only the range check can refuse them. In the last row 40000 * 40000 * 2
  // = 3200000000, which wraps in 32 bits to exactly the -1094967296 given, so the product has to
  // be formed in a wider type.
  struct Case {
    int32_t words[7];
    const char* why;
  } cases[] = {
      {{0, 10, 1, 0, 0, 0, 1}, "width 0"},
      {{10, -4, 1, 0, -40, 0, 1}, "negative height"},
      {{65536, 1, 1, 0, 65536, 0, 1}, "width past 65535"},
      {{4, 4, 0, 0, 0, 0, 1}, "no channels"},
      {{4, 4, -2, 0, -32, 0, 1}, "negative channels"},
      {{4, 4, 1, 4, -1, 0, 1}, "unknown sample type"},
      {{4, 4, 1, 1, 64, 0, 1}, "byte count larger than the sizes"},
      {{4, 4, 1, 1, 31, 0, 1}, "byte count smaller than the sizes"},
      {{65535, 65535, 4, 3, 0, 0, 1}, "product past 32 bits"},
      {{40000, 40000, 1, 1, -1094967296, 0, 1}, "product wrapping to the count"},
  };
  NetImageIo io;
  for (const Case& c : cases) {
    SocketPair s;
    ASSERT_EQ(write(s.fd[1], c.words, 28), 28);
    const char sentinel = 'S';
    ASSERT_EQ(write(s.fd[1], &sentinel, 1), 1);
    Image img(io.net_image_get(s.fd[0]));
    EXPECT_FALSE(img) << c.why;
    char next = 0;
    EXPECT_EQ(read(s.fd[0], &next, 1), 1) << c.why;
    EXPECT_EQ(next, 'S') << c.why;
  }
  // An image that no header can describe is not sent at all.
  image_data fake = {};
  fake.width = fake.height = 65535;
  fake.channels = 4;
  fake.type = IMAGE_TYPE_FLOAT;
  // The data pointer is non-null so that a missing buffer cannot be the reason for refusal. It
  // points at the small struct itself, so the sizes must be rejected before any payload is read.
  fake.data = &fake;
  SocketPair s;
  EXPECT_FALSE(io.net_image_put(s.fd[0], &fake));
}

TEST(NetImageIo, ReceivingIntoAnImageDrainsAMismatch) {
  NetImageIo io;
  Image sent = patterned(20, 10, 3, IMAGE_TYPE_U16);
  Image same(image_data_create(20, 10, 3, IMAGE_TYPE_U16, 1));
  // Swapping width and height keeps the byte count at 1200, so the refusal has to come from
  // comparing dimensions, not totals.
  Image other(image_data_create(10, 20, 3, IMAGE_TYPE_U16, 1));
  ASSERT_TRUE(sent && same && other);
  SocketPair s;
  ASSERT_TRUE(io.net_image_put(s.fd[1], sent.get()));
  // Two identical transfers are queued up front: the first for the matching image, the second for
  // the mismatched one.
  ASSERT_TRUE(io.net_image_put(s.fd[1], sent.get()));
  const char sentinel = 'S';
  ASSERT_EQ(write(s.fd[1], &sentinel, 1), 1);
  EXPECT_TRUE(io.net_image_get(s.fd[0], same.get()));
  EXPECT_EQ(memcmp(same->data, sent->data, payload_size(sent.get())), 0);
  EXPECT_FALSE(io.net_image_get(s.fd[0], other.get()));
  char next = 0;
  EXPECT_EQ(read(s.fd[0], &next, 1), 1);
  EXPECT_EQ(next, 'S') << "the mismatched payload was drained, no more";
}

}  // namespace
