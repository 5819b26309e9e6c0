// Directory lists, tree walking and deleting, mounted disks, time strings.
#include "kx_flist.h"

#include <fcntl.h>
#include <mntent.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "kx_files.h"
#include "kx_heap.h"
#include "kx_log.h"

namespace {

// First capacities of the two name arrays of a listing: directories are
// usually far fewer than files.
constexpr int kInitialFileSlots = 128;
constexpr int kInitialDirSlots = 32;
// Arrays double while small and then grow by a fixed step, so that a huge
// directory does not double an already large block.
constexpr int kDoublingLimit = 1024;
constexpr int kLinearStep = 512;

// File-system magic numbers of mounts that are not local disks.
constexpr long kNfsMagic = 0x6969;
constexpr long kProcMagic = 0x9FA0;
constexpr long kSmbMagic = 0x517B;

constexpr int kTimeStringSize = 64;

const char* const kMonthNames[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                     "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

int (*g_custom_compare)(const void*, const void*) = nullptr;

char g_cur_time[32];
char g_file_time[kTimeStringSize];

// The mount table; systems without /etc/mtab still have the kernel's list.
FILE* open_mount_table() {
  FILE* f = setmntent("/etc/mtab", "r");
  if (!f) f = setmntent("/proc/mounts", "r");
  return f;
}

bool ensure_memory(char*** names, int* capacity, int needed, int initial) {
  if (needed <= *capacity) return true;
  int cap = *capacity > 0 ? *capacity * 2 : initial;
  while (cap < needed) cap = cap < kDoublingLimit ? cap * 2 : cap + kLinearStep;
  auto** grown = static_cast<char**>(kx_realloc(*names, sizeof(char*) * cap, __FILE__, __LINE__));
  if (!grown) {
    kx_notify(KX_ERROR, "ensure_memory(): Out of memory!\n");
    return false;
  }
  *names = grown;
  *capacity = cap;
  return true;
}

// Out of memory drops the entry at hand; the listing goes on.
void add_name(char*** names, int* count, int* capacity, int initial, const char* name) {
  if (!ensure_memory(names, capacity, *count + 1, initial)) return;
  char* copy = kx_strdup(name, __FILE__, __LINE__);
  if (!copy) {
    kx_notify(KX_ERROR, "ensure_memory(): Out of memory!\n");
    return;
  }
  (*names)[(*count)++] = copy;
}

void add_file(dir_list* l, const char* name) {
  add_name(&l->files, &l->nfiles, &l->capfiles, kInitialFileSlots, name);
}

void add_dir(dir_list* l, const char* name) {
  add_name(&l->dirs, &l->ndirs, &l->capdirs, kInitialDirSlots, name);
}

// list path + "/" + name; false when it would not fit in a path buffer.
bool join_path(char* out, size_t size, const char* dir, const char* name) {
  const char* sep = (dir[0] && dir[std::strlen(dir) - 1] == '/') ? "" : "/";
  int n = std::snprintf(out, size, "%s%s%s", dir, sep, name);
  return n >= 0 && static_cast<size_t>(n) < size;
}

bool by_name(const char* a, const char* b) { return strcasecmp(a, b) < 0; }

void sort_by_change_time(dir_list* l) {
  std::vector<std::pair<time_t, char*>> keyed;
  keyed.reserve(l->nfiles);
  char full[kFlistPathSize];
  for (int i = 0; i < l->nfiles; ++i) {
    time_t t = join_path(full, sizeof full, l->path, l->files[i])
                   ? file_status_change_time(full)
                   : 0;
    keyed.emplace_back(t, l->files[i]);
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (int i = 0; i < l->nfiles; ++i) l->files[i] = keyed[i].second;
}

void sort_list(dir_list* l, int sort_mode) {
  if (sort_mode == 0) return;
  if (l->nfiles >= 2) {
    if (sort_mode == FLIST_BY_CHANGE_TIME) {
      sort_by_change_time(l);
    } else if (sort_mode == FLIST_BY_CUSTOM) {
      if (g_custom_compare) std::qsort(l->files, l->nfiles, sizeof(char*), g_custom_compare);
    } else {
      std::sort(l->files, l->files + l->nfiles, by_name);
    }
  }
  if (l->ndirs >= 2) std::sort(l->dirs, l->dirs + l->ndirs, by_name);
}

// The mount points as directory names, in table order.
bool list_mount_points(dir_list* l) {
  FILE* table = open_mount_table();
  if (!table) return false;
  mntent entry;
  char strings[4096];
  while (getmntent_r(table, &entry, strings, sizeof strings)) {
    // The type is skipped when it occurs inside "proc,fd": proc and fd.
    if (std::strstr("proc,fd", entry.mnt_type)) continue;
    if (!entry.mnt_dir[0] || std::strcmp(entry.mnt_dir, ".") == 0) continue;
    add_dir(l, entry.mnt_dir);
  }
  endmntent(table);
  return l->ndirs > 0;
}

// A directory path that a file path stands for: its parent. A bare name
// stands for the current working directory; "/x" for "/".
void cut_to_directory(char* path, size_t size) {
  size_t len = std::strlen(path);
  if (len == 2 && path[1] == ':') return;  // a drive name, kept as given
  char* slash = std::strrchr(path, '/');
  if (!slash) {
    if (!getcwd(path, size)) std::snprintf(path, size, ".");
    return;
  }
  if (slash == path) {
    path[1] = '\0';
    return;
  }
  *slash = '\0';
  for (len = std::strlen(path); len > 1 && path[len - 1] == '/'; --len) path[len - 1] = '\0';
}

// Directories on the current descent, so that a symbolic link back up the
// tree ends the walk instead of recursing until the stack runs out.
struct Ancestor {
  dev_t dev;
  ino_t ino;
  const Ancestor* up;
};

void scan_directory(const char* path, void (*fn)(char*, void*), void* data,
                    const Ancestor* up) {
  struct stat st;
  if (stat(path, &st) != 0) return;
  for (const Ancestor* a = up; a; a = a->up)
    if (a->dev == st.st_dev && a->ino == st.st_ino) return;
  Ancestor here{st.st_dev, st.st_ino, up};

  dir_list* list = flist_new(path, 1, 1);
  if (!list) return;
  char full[kFlistPathSize];
  for (int i = 0; i < list->ndirs; ++i) {
    if (list->dirs[i][0] == '.') continue;
    if (join_path(full, sizeof full, list->path, list->dirs[i]))
      scan_directory(full, fn, data, &here);
  }
  for (int i = 0; i < list->nfiles; ++i) {
    if (join_path(full, sizeof full, list->path, list->files[i])) fn(full, data);
  }
  flist_delete(list);
}

// Deletes the tree at name (relative to parent_fd) without ever following a
// symbolic link: the directory is opened with O_NOFOLLOW and every entry is
// examined with AT_SYMLINK_NOFOLLOW, so a link is removed as a file and the
// tree it points into is left alone, even if the tree changes meanwhile.
int delete_tree_at(int parent_fd, const char* name) {
  int fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return -1;
  }
  std::vector<std::string> subdirs, files;
  while (dirent* e = readdir(d)) {
    if (!e->d_name[0] || std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
      continue;
    struct stat st;
    if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone or unreadable
    if (S_ISDIR(st.st_mode)) {
      if (e->d_name[0] != '.') subdirs.emplace_back(e->d_name);
    } else {
      files.emplace_back(e->d_name);
    }
  }
  for (const auto& s : subdirs) delete_tree_at(fd, s.c_str());
  for (const auto& f : files) unlinkat(fd, f.c_str(), 0);
  closedir(d);
  return unlinkat(parent_fd, name, AT_REMOVEDIR);
}

}  // namespace

// ---------------------------------------------------------------------------
// Directory reader

bool DirectoryOpen(Directory* d, const char* path) {
  if (!d) return false;
  d->dir = nullptr;
  d->path[0] = '\0';
  if (!path) return false;
  size_t len = std::strlen(path);
  // Room for the path, a "/" and the NUL; a cut path would name another directory.
  if (len + 2 > sizeof d->path) return false;
  std::memcpy(d->path, path, len + 1);
  d->dir = opendir(path);
  if (!d->dir) return false;
  if (len == 0 || d->path[len - 1] != '/') {
    d->path[len] = '/';
    d->path[len + 1] = '\0';
  }
  return true;
}

bool DirectoryReadNextEntry(Directory* d, DirEntry* e) {
  if (!d || !d->dir || !e) return false;
  char full[kFlistPathSize + sizeof e->name];
  while (dirent* entry = readdir(d->dir)) {
    std::snprintf(full, sizeof full, "%s%s", d->path, entry->d_name);
    struct stat st;
    // A dangling link still is an entry (a file); one that vanished is not.
    if (stat(full, &st) != 0 && lstat(full, &st) != 0) continue;
    std::snprintf(e->name, sizeof e->name, "%s", entry->d_name);
    e->is_dir = S_ISDIR(st.st_mode) ? 1 : 0;
    e->mtime = st.st_mtime;
    return true;
  }
  return false;
}

int DirectoryClose(Directory* d) {
  if (!d || !d->dir) return -1;
  int rc = closedir(d->dir);
  d->dir = nullptr;
  return rc;
}

// ---------------------------------------------------------------------------
// Listings

dir_list* flist_new(const char* path, int sort_mode, int must_exist) {
  auto* list = static_cast<dir_list*>(kx_calloc(1, sizeof(dir_list), __FILE__, __LINE__));
  if (!list) return nullptr;

  if (!path || !*path) {
    if (must_exist || !list_mount_points(list)) {
      flist_delete(list);
      return nullptr;
    }
    return list;
  }

  // A cut copy of a longer path could name some other directory.
  if (std::strlen(path) >= sizeof list->path) {
    flist_delete(list);
    return nullptr;
  }
  struct stat st;
  bool exists = stat(path, &st) == 0;
  if (must_exist && !(exists && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)))) {
    flist_delete(list);
    return nullptr;
  }

  std::snprintf(list->path, sizeof list->path, "%s", path);
  size_t len = std::strlen(list->path);
  if (len > 1 && list->path[len - 1] == '/') list->path[len - 1] = '\0';
  if (!file_is_directory(list->path)) cut_to_directory(list->path, sizeof list->path);

  Directory d;
  if (!DirectoryOpen(&d, list->path)) return list;  // unreadable: an empty listing

  const bool root = std::strcmp(list->path, "/") == 0;
  bool saw_parent = false;
  DirEntry e;
  while (DirectoryReadNextEntry(&d, &e)) {
    if (!e.name[0]) continue;
    if (e.is_dir) {
      if (std::strcmp(e.name, "..") == 0) saw_parent = true;
      if (std::strcmp(e.name, ".") == 0) continue;
      if (root && std::strncmp(e.name, "..", 2) == 0) continue;
      add_dir(list, e.name);
    } else {
      add_file(list, e.name);
    }
  }
  if (!saw_parent && !root) add_dir(list, "..");
  DirectoryClose(&d);

  sort_list(list, sort_mode);
  return list;
}

void flist_delete(dir_list* list) {
  if (!list) return;
  for (int i = 0; i < list->nfiles; ++i) kx_free(list->files[i], __FILE__, __LINE__);
  for (int i = 0; i < list->ndirs; ++i) kx_free(list->dirs[i], __FILE__, __LINE__);
  kx_free(list->files, __FILE__, __LINE__);
  kx_free(list->dirs, __FILE__, __LINE__);
  kx_free(list, __FILE__, __LINE__);
}

void flist_set_custom_compare(int (*compare)(const void*, const void*)) {
  g_custom_compare = compare;
}

int flist_select_extension(dir_list* list, const char* ext) {
  if (!list || !ext || !*ext) return 0;
  int kept = 0;
  for (int i = 0; i < list->nfiles; ++i) {
    char* name = list->files[i];
    if (file_name_compare(file_name_extension(name), const_cast<char*>(ext)) == 0) {
      list->files[kept++] = name;
    } else {
      kx_free(name, __FILE__, __LINE__);
    }
  }
  list->nfiles = kept;
  return kept;
}

void file_scan_directory(const char* path, void (*fn)(char* file, void* data), void* data) {
  if (!path || !fn) return;
  scan_directory(path, fn, data, nullptr);
}

// ---------------------------------------------------------------------------
// Deleting

int file_deep_delete_directory(const char* path, int must_exist) {
  struct stat st;
  // lstat: a link to a directory is not a directory to delete through.
  bool present = path && *path && lstat(path, &st) == 0;
  if (!present || !S_ISDIR(st.st_mode)) return (must_exist && !present) ? 0 : -1;
  return delete_tree_at(AT_FDCWD, path) == 0 ? 0 : -1;
}

int file_delete_directory(const char* path, bool deep, bool must_exist) {
  if (deep) return file_deep_delete_directory(path, must_exist ? 1 : 0);
  if (!path) return -1;
  return rmdir(path) == 0 ? 0 : -1;
}

bool file_delete_directory_bool(const char* path, bool deep, bool must_exist) {
  return file_delete_directory(path, deep, must_exist) == 0;
}

bool file_deep_delete_directory_bool(const char* path, bool must_exist) {
  return file_deep_delete_directory(path, must_exist ? 1 : 0) == 0;
}

// ---------------------------------------------------------------------------
// Disks

namespace {

bool is_local_disk(const mntent& m, struct statfs* fs) {
  if (std::strcmp(m.mnt_type, "ignore") == 0 || std::strcmp(m.mnt_type, "nfs") == 0) return false;
  if (statfs(m.mnt_dir, fs) != 0) return false;
  long magic = static_cast<long>(fs->f_type);
  if (magic == kNfsMagic || magic == kProcMagic || magic == kSmbMagic) return false;
  return std::strncmp(m.mnt_fsname, "/dev", 4) == 0;
}

}  // namespace

disk_info_entry* get_disk_info(int& count) {
  count = 0;
  FILE* table = open_mount_table();
  if (!table) return nullptr;
  mntent m;
  char strings[4096];
  struct statfs fs;
  int found = 0;
  while (getmntent_r(table, &m, strings, sizeof strings))
    if (is_local_disk(m, &fs)) ++found;
  endmntent(table);
  if (found == 0) return nullptr;
  count = found;

  auto* disks = static_cast<disk_info_entry*>(
      kx_calloc(found, sizeof(disk_info_entry), __FILE__, __LINE__));
  if (!disks) return nullptr;
  table = open_mount_table();
  if (!table) {
    kx_free(disks, __FILE__, __LINE__);
    count = 0;
    return nullptr;
  }
  int filled = 0;
  while (filled < found && getmntent_r(table, &m, strings, sizeof strings)) {
    if (!is_local_disk(m, &fs)) continue;
    disk_info_entry& d = disks[filled++];
    std::snprintf(d.device, sizeof d.device, "%s", m.mnt_fsname);
    std::snprintf(d.directory, sizeof d.directory, "%s", m.mnt_dir);
    struct statvfs vfs;
    if (statvfs(m.mnt_dir, &vfs) == 0) {
      double unit = static_cast<double>(vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize);
      d.total_kb = static_cast<double>(vfs.f_blocks) * unit / 1024.0;
      d.free_kb = static_cast<double>(vfs.f_bavail) * unit / 1024.0;
    }
    d.used_percent = d.total_kb > 0.0 ? (1.0 - d.free_kb / d.total_kb) * 100.0
                                      : std::numeric_limits<double>::quiet_NaN();
    d.read_only = m.mnt_opts && std::strstr(m.mnt_opts, "ro") != nullptr;
  }
  endmntent(table);
  return disks;
}

// ---------------------------------------------------------------------------
// Time strings

void secs_to_dhms(int secs, int& days, int& hours, int& minutes, int& seconds) {
  days = secs / 86400;
  hours = (secs % 86400) / 3600;
  minutes = (secs % 3600) / 60;
  seconds = secs % 60;
}

char* cur_time_string() {
  time_t now = time(nullptr);
  char text[32];
  if (!ctime_r(&now, text)) text[0] = '\0';
  text[24] = '\0';  // ctime's fixed layout: 24 characters, then the newline
  std::snprintf(g_cur_time, sizeof g_cur_time, "%s", text);
  return g_cur_time;
}

char* file_time_to_string(long t, int style) {
  time_t tt = static_cast<time_t>(t);
  struct tm tmv {};
  if (!localtime_r(&tt, &tmv)) {
    g_file_time[0] = '\0';
    return g_file_time;
  }
  int year = tmv.tm_year + 1900, month = tmv.tm_mon + 1;
  if (style == 1) {
    std::snprintf(g_file_time, sizeof g_file_time, "%4.4d/%2.2d/%2.2d %2.2d:%2.2d:%2.2d", year,
                  month, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
  } else if (style == 2) {
    std::snprintf(g_file_time, sizeof g_file_time, "%2.2d/%2.2d/%4.4d %2.2d:%2.2d:%2.2d",
                  tmv.tm_mday, month, year, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
  } else {
    std::snprintf(g_file_time, sizeof g_file_time, "%2.2d-%s-%4.4d %2.2d:%2.2d:%2.2d",
                  tmv.tm_mday, kMonthNames[tmv.tm_mon % 12], year, tmv.tm_hour, tmv.tm_min,
                  tmv.tm_sec);
  }
  return g_file_time;
}
