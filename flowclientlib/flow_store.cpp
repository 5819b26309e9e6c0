// Names of the flow store's files.
#include "flow_store.h"

#include <climits>
#include <cstring>

#include "kx_env.h"
#include "kx_files.h"

char* flow_store_file_name(int number, char* out) {
  if (out == nullptr) return nullptr;
  out[0] = '\0';
  char base[KX_PATH_MAX];
  const char* home = get_home_directory();
  if (home == nullptr || std::strlen(home) >= sizeof base) return nullptr;
  std::strcpy(base, home);
  // The prefix is joined as a component and the number appended to it, so
  // that the directory and the file name come out as one path.
  if (file_name_add_component(base, const_cast<char*>(kFlowStoreDirectory)) == nullptr ||
      file_name_add_component(base, const_cast<char*>(kFlowStorePrefix)) == nullptr)
    return nullptr;
  if (file_name_format_image_file_name(base, const_cast<char*>(kFlowStoreExtension), number,
                                       kFlowStoreDigits, out) < 0)
    return nullptr;
  return out;
}

char* flow_store_pair_file_name(int first, char* out) {
  if (first == INT_MAX) {
    if (out) out[0] = '\0';
    return nullptr;
  }
  return flow_store_file_name(first + 1, out);
}

bool flow_store_make_directory() {
  char dir[KX_PATH_MAX];
  const char* home = get_home_directory();
  if (home == nullptr || std::strlen(home) >= sizeof dir) return false;
  std::strcpy(dir, home);
  return file_name_add_component(dir, const_cast<char*>(kFlowStoreDirectory)) != nullptr &&
         ensure_path_exists(dir);
}
