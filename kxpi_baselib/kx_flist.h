// Directory lists and disk information: a thin reader over the directory
// stream, whole-directory listings split into files and sub-directories
// (flist_new), recursive walking and deleting, the mounted local disks with
// their sizes, and small time-formatting helpers for file times.
#ifndef KX_FLIST_H
#define KX_FLIST_H

#include <dirent.h>

#include <ctime>

#include "kx_watch.h"

inline constexpr int kFlistPathSize = 4096;

// Reader state of DirectoryOpen / DirectoryReadNextEntry.
struct Directory {
  DIR* dir;
  char path[kFlistPathSize];  // always ends in "/"
};

// One entry as read.
struct DirEntry {
  char name[4100];
  int is_dir;    // 1 for a directory (symbolic links followed)
  time_t mtime;
};

// A listing; the list owns every name.
struct dir_list {
  char path[kFlistPathSize];  // listed directory, no trailing "/" (except "/")
  int nfiles, capfiles;
  char** files;               // entries that are not directories
  int ndirs, capdirs;
  char** dirs;                // sub-directories, ".." included (except under "/")
};

// One mounted local disk.
struct disk_info_entry {
  char device[256];
  char directory[256];
  double total_kb;
  double free_kb;       // available to ordinary users
  double used_percent;  // NaN for a file system that reports no blocks
  bool read_only;
};

// The directory watcher (kx_watch.h) does nothing in the plug-ins' build.
typedef tagDWATCH DWATCH;

// Sort modes of flist_new.
enum {
  FLIST_UNSORTED = 0,
  FLIST_BY_NAME = 1,         // any mode other than 0, 2 and 3
  FLIST_BY_CHANGE_TIME = 2,  // oldest first
  FLIST_BY_CUSTOM = 3        // flist_set_custom_compare; unsorted without one
};

bool DirectoryOpen(Directory* d, const char* path);
// Entries that cannot be examined at all (removed while the directory is
// read) are passed over; a dangling symbolic link is reported as a file.
bool DirectoryReadNextEntry(Directory* d, DirEntry* e);
int DirectoryClose(Directory* d);

// Lists path (a directory, or a file whose directory is then listed), or the
// mount points when path is null or empty. Null on failure.
dir_list* flist_new(const char* path, int sort_mode, int must_exist);
void flist_delete(dir_list* list);
void flist_set_custom_compare(int (*compare)(const void*, const void*));
// Keeps the files whose extension is exactly ext (given without its dot);
// the number kept.
int flist_select_extension(dir_list* list, const char* ext);

// fn gets the full path of every file below path, depth first; directories
// whose names begin with a dot are not entered.
void file_scan_directory(const char* path, void (*fn)(char* file, void* data), void* data);

// Deletes a directory tree; 0 on success, -1 on failure. Symbolic links
// inside the tree are removed, never followed; sub-directories whose names
// begin with a dot are left alone (and so the final removal fails).
int file_deep_delete_directory(const char* path, int must_exist);
int file_delete_directory(const char* path, bool deep, bool must_exist);
bool file_delete_directory_bool(const char* path, bool deep, bool must_exist);
bool file_deep_delete_directory_bool(const char* path, bool must_exist);

// The mounted local disks; release with kx_free. Null when there are none.
disk_info_entry* get_disk_info(int& count);

void secs_to_dhms(int secs, int& days, int& hours, int& minutes, int& seconds);
char* cur_time_string();
// Style 1 "YYYY/MM/DD hh:mm:ss", 2 "DD/MM/YYYY hh:mm:ss", else "DD-MON-YYYY hh:mm:ss".
char* file_time_to_string(long t, int style);

#endif  // KX_FLIST_H
