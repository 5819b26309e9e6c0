// Image transfer over sockets. A header is checked as a whole before any
// buffer is sized from it: a peer decides how much we allocate and read, so
// every size is multiplied in 64 bits and held against the limits first.
#include "net_image_io.h"

#include <cstring>

#include "kx_heap.h"
#include "kx_text.h"

namespace {

constexpr const char* kSource = "netimagelib";

int64_t payload_bytes(int64_t width, int64_t height, int64_t channels, int type) {
  int size = net_image_sample_size(type);
  if (size == 0) return -1;
  return width * height * channels * size;
}

// Reverses the samples of a payload that came from the other byte order;
// 8-bit samples have no order.
void swap_samples(void* data, int type, int64_t samples) {
  switch (type) {
    case IMAGE_TYPE_U16:
      word16_swab_vec(static_cast<unsigned short*>(data), static_cast<int>(samples));
      break;
    case IMAGE_TYPE_U32:
      word32_swab_vec(static_cast<unsigned*>(data), static_cast<int>(samples));
      break;
    case IMAGE_TYPE_FLOAT:
      float_swab_vec(static_cast<float*>(data), static_cast<int>(samples));
      break;
    default:
      break;
  }
}

}  // namespace

int net_image_sample_size(int type) {
  switch (type) {
    case IMAGE_TYPE_U8:
      return 1;
    case IMAGE_TYPE_U16:
      return 2;
    case IMAGE_TYPE_U32:
    case IMAGE_TYPE_FLOAT:
      return 4;
    default:
      return 0;
  }
}

bool net_image_parse_header(const int32_t words[NET_IMAGE_HEADER_WORDS], net_image_header* out) {
  if (!words || !out) return false;
  int32_t w[NET_IMAGE_HEADER_WORDS];
  memcpy(w, words, sizeof w);
  const bool swapped = w[NET_IMAGE_ORDER] != 1;
  if (swapped) {
    for (int i = 0; i < NET_IMAGE_ORDER; ++i)
      w[i] = static_cast<int32_t>(word32_swab(static_cast<unsigned>(w[i])));
  }
  const int32_t width = w[NET_IMAGE_WIDTH];
  const int32_t height = w[NET_IMAGE_HEIGHT];
  const int32_t channels = w[NET_IMAGE_CHANNELS];
  const int32_t type = w[NET_IMAGE_TYPE];
  if (width < 1 || width > kNetImageMaxSide || height < 1 || height > kNetImageMaxSide) return false;
  if (channels < 1 || channels > kNetImageMaxChannels) return false;
  const int64_t bytes = payload_bytes(width, height, channels, type);
  if (bytes <= 0 || bytes > kNetImageMaxBytes) return false;
  // The count travels beside the sizes; one that disagrees with them would
  // have us read more or less than the buffer we size from them.
  if (bytes != w[NET_IMAGE_BYTES]) return false;
  out->width = width;
  out->height = height;
  out->channels = channels;
  out->type = type;
  out->bytes = static_cast<int>(bytes);
  out->swapped = swapped;
  return true;
}

NetImageIo::NetImageIo() : Netio() {}

NetImageIo::~NetImageIo() {}

bool NetImageIo::net_image_put(int socket, image_data* img) {
  if (!img || !img->data) return false;
  const int64_t bytes = payload_bytes(img->width, img->height, img->channels, img->type);
  if (bytes <= 0 || bytes > kNetImageMaxBytes) return false;
  int32_t words[NET_IMAGE_HEADER_WORDS];
  words[NET_IMAGE_WIDTH] = img->width;
  words[NET_IMAGE_HEIGHT] = img->height;
  words[NET_IMAGE_CHANNELS] = img->channels;
  words[NET_IMAGE_TYPE] = img->type;
  words[NET_IMAGE_BYTES] = static_cast<int32_t>(bytes);
  words[NET_IMAGE_RESERVED] = img->reserved;
  words[NET_IMAGE_ORDER] = 1;
  if (writen(socket, reinterpret_cast<const char*>(words), kNetImageHeaderSize) !=
      kNetImageHeaderSize)
    return false;
  const int n = static_cast<int>(bytes);
  return writen(socket, static_cast<const char*>(img->data), n) == n;
}

bool NetImageIo::read_header(int socket, net_image_header* h) {
  int32_t words[NET_IMAGE_HEADER_WORDS];
  if (readn(socket, reinterpret_cast<char*>(words), kNetImageHeaderSize) != kNetImageHeaderSize)
    return false;
  return net_image_parse_header(words, h);
}

image_data* NetImageIo::net_image_get(int socket) {
  net_image_header h;
  if (!read_header(socket, &h)) return nullptr;
  image_data* img = image_data_create(h.width, h.height, h.channels, h.type, 1);
  if (!img) return nullptr;
  // image_data keeps its rows without gaps, so the payload is the block.
  if (static_cast<int64_t>(img->row_bytes) * img->height != h.bytes ||
      readn(socket, static_cast<char*>(img->data), h.bytes) != h.bytes) {
    image_data_delete(img);
    return nullptr;
  }
  if (h.swapped)
    swap_samples(img->data, h.type, static_cast<int64_t>(h.width) * h.height * h.channels);
  return img;
}

bool NetImageIo::net_image_get(int socket, image_data* into) {
  net_image_header h;
  if (!read_header(socket, &h)) return false;
  if (into && into->data && into->channels == h.channels && into->width == h.width &&
      into->height == h.height && into->type == h.type &&
      static_cast<int64_t>(into->row_bytes) * into->height == h.bytes) {
    if (readn(socket, static_cast<char*>(into->data), h.bytes) != h.bytes) return false;
    if (h.swapped)
      swap_samples(into->data, h.type, static_cast<int64_t>(h.width) * h.height * h.channels);
    return true;
  }
  // Drained so that the stream stays in step for the caller's next message.
  void* scratch = kx_image_malloc(static_cast<size_t>(h.bytes), kSource, __LINE__);
  if (!scratch) return false;
  readn(socket, static_cast<char*>(scratch), h.bytes);
  kx_image_free(scratch, kSource, __LINE__);
  return false;
}
