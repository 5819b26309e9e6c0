// libFuzzer target for image files read by extension, above all the tkx
// flow-field files. The first input byte picks the extension from the
// format table (most inputs land on tkx); the rest becomes the file.
//
// A tkx file is read three ways (header and data on a stream, into a new
// image, into a held image) which must agree, and one that reads is written
// back and must read back the same.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_scratch.h"
#include "imagelib.h"
#include "imagelib_fileio.h"
#include "imagelib_tif.h"
#include "imgio.h"
#include "kx_log.h"

namespace {

// Pictures the other formats announce beyond this many pixels are not
// read: the reader sizes the image from the header before the lines come.
constexpr long long kMaxPixels = 1 << 20;

std::string& scratch_dir() {
  static std::string dir = fuzzscratch::dir("tkx_fuzz_");
  return dir;
}

bool write_file(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

bool same_image(const image_data* a, const image_data* b) {
  if (a->width != b->width || a->height != b->height || a->channels != b->channels ||
      a->type != b->type || a->row_bytes != b->row_bytes)
    return false;
  return std::memcmp(a->data, b->data, static_cast<size_t>(a->row_bytes) * a->height) == 0;
}

void fuzz_tkx(std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return;
  void* info = nullptr;
  int w = 0, h = 0, c = 0, t = 0;
  image_data* direct = nullptr;
  if (image_tiff_read_header(file, w, h, c, t, &info)) {
    direct = image_data_create(w, h, c, t, 1);
    if (direct && !image_tiff_read_data(direct, &info)) {
      image_data_delete(direct);
      direct = nullptr;
    }
  }
  image_tiff_free_info(&info);
  // Freeing twice must be harmless.
  image_tiff_free_info(&info);
  std::fclose(file);

  image_data* read = image_read_file(path.data());
  if ((read != nullptr) != (direct != nullptr)) std::abort();
  if (read) {
    if (!same_image(read, direct)) std::abort();
    image_data* into = image_data_create(read->width, read->height, read->channels, read->type, 1);
    if (into) {
      if (!image_read_file(path.data(), into) || !same_image(read, into)) std::abort();
      image_data_delete(into);
    }
    std::string again = scratch_dir() + "/again.tkx";
    if (image_write_file(again.data(), read, false)) {
      image_data* back = image_read_file(again.data());
      if (!back || !same_image(read, back)) std::abort();
      image_data_delete(back);
    }
    image_data_delete(read);
  }
  if (direct) image_data_delete(direct);
}

void fuzz_other(std::string& path) {
  int w = 0, h = 0, c = 0, t = 0;
  if (!image_read_file_info(path.data(), w, h, c, t)) return;
  if (static_cast<long long>(w) * h > kMaxPixels) return;
  image_data* img = image_read_file(path.data());
  if (img) {
    if (img->width != w || img->height != h) std::abort();
    image_data* into = image_data_create(w, h, 3, IMAGE_TYPE_FLOAT, 1);
    if (into) {
      image_read_file(path.data(), into);
      image_data_delete(into);
    }
    image_data_delete(img);
  }
}

}  // namespace

// Undefined behaviour ends the run like any other fault, so that the
// input is kept.
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kx_notify_setlevel(-1);
  // The file-format library's complaints about the inputs, not printed.
  messsetproc([](struct imssys*) { return 0; });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // Half the selector's values pick tkx, the rest spread over the table.
  const int formats = image_io_number_of_formats();
  const int pick = data[0] < 128 ? -1 : data[0] % formats;
  std::string ext = pick < 0 ? ".tkx" : image_io_get_format_extension(pick);
  // The Targa and Symbolics readers decode the whole picture when the file
  // is opened, before the size can be looked at: a few bytes of run-length
  // data make seconds of work and a picture of hundreds of megabytes, within
  // the readers' limits but past this run's memory cap. Their own targets
  // cover them.
  if (ext == ".tga" || ext == ".dump") ext = ".tkx";
  std::string path = scratch_dir() + "/in" + ext;
  if (!write_file(path, data + 1, size - 1)) return 0;
  if (ext == ".tkx")
    fuzz_tkx(path);
  else
    fuzz_other(path);
  return 0;
}
