// Names of the flow store's files, and a field stored under one of them
// reading back exactly.
#include <gtest/gtest.h>

#include <string>

#include "flow_store.h"
#include "imagelib.h"
#include "imagelib_fileio.h"
#include "kx_files.h"
#include "kxtest.h"

namespace {

// Checks how a field number becomes a path under the home directory, and that the path suits the
// image writer. Each test sets up a temporary home first, because the expected path is built from
// it. The last test passes the path on to the writer and reader, then compares sample by sample.
TEST(FlowStore, NamesUnderTheHomeDirectory) {
  kxtest::ScopedKxHome home;
  const struct {
    int number;
    const char* name;
    const char* why;
  } cases[] = {
      {1, "flowa_0001.tkx", "frame 0 of a writer that stores n + 1"},
      {0, "flowa_0000.tkx", "frame 0 of a writer that stores n"},
      {123, "flowa_0123.tkx", "padded to four digits"},
      {12345, "flowa_12345.tkx", "a longer number keeps every digit"},
      {-2, "flowa_-0002.tkx", "a negative number keeps its sign and its padding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    char out[KX_PATH_MAX];
    ASSERT_EQ(flow_store_file_name(c.number, out), out);
    EXPECT_EQ(std::string(out), home.home() + "/flow_store/" + c.name);
  }
  EXPECT_EQ(flow_store_file_name(1, nullptr), nullptr);
}

TEST(FlowStore, HomeTooLongForAPathGivesNoName) {
  kxtest::ScopedKxHome home;
  // The home alone fits: KX_PATH_MAX - 19 characters. Adding "/flow_store/flowa_0001.tkx", 26
  // more, makes KX_PATH_MAX + 7.
  std::string deep = "/" + std::string(KX_PATH_MAX - 20, 'd');
  setenv("KX_HOME_DIR", deep.c_str(), 1);
  char out[KX_PATH_MAX];
  // A non-empty start shows that the failing call itself empties the buffer.
  out[0] = 'x';
  EXPECT_EQ(flow_store_file_name(1, out), nullptr);
  EXPECT_EQ(out[0], '\0');
}

// The name's extension must pick the lossless flow format: displacements
// outside 0..1 and negative ones come back as they were written.
TEST(FlowStore, FieldStoredUnderItsNameReadsBackExactly) {
  kxtest::ScopedKxHome home;
  std::string dir = home.home() + "/flow_store";
  ASSERT_TRUE(ensure_path_exists(dir.data()));
  image_data* flow = image_data_create(5, 3, 4, IMAGE_TYPE_FLOAT, 1);
  ASSERT_NE(flow, nullptr);
  // Rows are reached through each image's own row_bytes, so the two images may pad differently; k
  // counts floats along the row.
  auto sample = [](image_data* img, int y, int k) {
    return reinterpret_cast<float*>(static_cast<unsigned char*>(img->data) +
                                    static_cast<size_t>(y) * img->row_bytes) + k;
  };
  // Values run from -22.5 to 21.75 in steps of 0.75, which float holds exactly, so the comparison
  // below needs no tolerance.
  for (int y = 0; y < 3; ++y)
    for (int k = 0; k < 5 * 4; ++k) *sample(flow, y, k) = (y * 20 + k - 30) * 0.75f;
  char path[KX_PATH_MAX];
  ASSERT_NE(flow_store_file_name(7, path), nullptr);
  ASSERT_TRUE(image_write_file(path, flow, false));
  image_data* back = image_read_file(path);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->width, 5);
  EXPECT_EQ(back->height, 3);
  EXPECT_EQ(back->channels, 4);
  EXPECT_EQ(back->type, IMAGE_TYPE_FLOAT);
  for (int y = 0; y < 3; ++y)
    for (int k = 0; k < 5 * 4; ++k)
      EXPECT_EQ(*sample(back, y, k), *sample(flow, y, k)) << "row " << y << " sample " << k;
  image_data_delete(back);
  image_data_delete(flow);
}

}  // namespace
