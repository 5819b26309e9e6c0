// Files and path names: thin wrappers over the file calls, path-string
// helpers, frame-numbered image names, backups and unique names.
//
// Nothing here throws or logs; every failure is the result (false, null, 0
// or -1). Several results live in process-wide static buffers and are
// overwritten by the next call sharing the buffer:
//   - the path scratch buffer: file_name_before_lastcomponent,
//     file_name_component, file_name_concat and ensure_standard_directory;
//   - the temporary-name buffer: file_get_temp_name.
// A path is at most KX_PATH_MAX - 1 (4095) bytes. A result that would not
// fit into a 4096-byte buffer is refused (null, false or -1) rather than cut.
//
// C code sees only the C-linkage functions.
#ifndef KX_FILES_H
#define KX_FILES_H

#ifdef __cplusplus
#include <cstdint>
#include <cstdio>
#include <ctime>
#else
#include <stdio.h>
#endif

#define KX_PATH_MAX 4096

#ifdef __cplusplus
extern "C" {
#endif

// out must hold strlen(prefix) + 37 bytes.
void file_get_temp_name_ex_c(char* prefix, char* out);
char* file_get_temp_name_ex_dyn_c(char* prefix);

// Replacing a file whole or not at all: the new contents go to a temporary
// file beside the target (".<name>.kxpart-<pid>.XXXXXX<ext>": the project's
// tag, the writer's process id and six random characters; created O_EXCL,
// with the replaced file's permissions, else 0644 whatever the umask), which
// is synced to disk and renamed over the target only once every byte is
// written and the close has succeeded. A failed write leaves the earlier
// file as it was. A symbolic link at the target is replaced, whatever it
// points at, never followed, except a name for one of the process's
// descriptors (/dev/stdout, /dev/fd/N: file_own_descriptor), whose
// descriptor is handed out again (a copy), never reopened. Those, and a
// device or a FIFO named directly, are written in place (temp is then "");
// a FIFO that no process reads fails with errno ENXIO after a minute's
// wait, rather than block until one does.
//
// The temporary file stays locked (flock) while its writer holds the
// descriptor. Each new replacement first removes, from its target's folder,
// the temporary files of writers that are gone, the leftovers of writes
// killed on the way: our own regular files of that name shape, the tag
// included, whose lock nobody holds and whose named process has ended.
// Nothing without the tag is ever removed, whatever its name: users' hidden
// files, nor the untagged temporaries of earlier versions. Links are never
// followed.
//
// file_replace_create makes the temporary file and names it in temp (a
// KX_PATH_MAX buffer); an open write descriptor, or -1. The descriptor is
// handed back to file_replace_commit, whoever else writes the file by name.
int file_replace_create(const char* target, char* temp);
// The same as a stream for writing, or null.
FILE* file_replace_open(const char* target, char* temp);
// For a stream from file_replace_open: flushes and closes it, then commits.
// 1 when the target now holds the new contents, else 0.
int file_replace_close(FILE* f, const char* temp, const char* target, int ok);
// Ends a replacement begun by file_replace_create: with ok (1), syncs the
// file and renames temp over target; otherwise, or when that fails, removes
// temp. Closes fd. 1 when the target now holds the new contents, else 0.
int file_replace_commit(int fd, const char* temp, const char* target, int ok);
// The descriptor of this process a name stands for, however spelt and
// through links (/dev/stdout, /dev/fd/1, /dev//fd/1, /proc/self/fd//1,
// /proc/thread-self/fd/1, a link to /dev/fd): its folder, resolved, is
// /proc/<pid>/fd or a thread's, and its last part a number. Else -1.
int file_own_descriptor(const char* name);
// A write to a FIFO waits up to a minute for a process to read it; a
// program that says what it waits for is called once, a moment into the
// wait, with the FIFO's name and the seconds it waits in all. The library
// itself says nothing.
void file_replace_on_fifo_wait(void (*note)(const char* fifo, int seconds));
// Removes the temporary files of this process's replacements under way.
// Async-signal-safe, for a program's handler of a terminating signal, which
// then ends the process: those writes must not go on.
void file_replace_remove_pending(void);

#ifdef __cplusplus
}  // extern "C"

// Tests and attributes. A path that stat cannot examine counts as absent.
bool file_exists(const char* path);        // a regular file (directories: false)
bool file_is_directory(const char* path);
bool file_is_accessible(const char* path, bool is_dir, bool write);
int64_t file_size(const char* path);       // regular files only, else 0
time_t file_mod_time(const char* path);
time_t file_status_change_time(const char* path);

// Changing the file system. Directories are made 0755 and files 0644 (the
// umask still applies); file_set_access never opens a path to group or
// others: writable adds the owner's write permission (and search for a
// directory), read-only takes every write permission away.
bool file_set_access(const char* path, bool writable);
int file_create_directory(const char* path);      // mkdir's own result, 0 or -1
bool file_create_directory_bool(const char* path);
bool file_rename(char* from, char* to);
bool file_delete(char* path);
// Creates a new file that must not exist yet (O_CREAT|O_EXCL, symbolic links
// are not followed); an open write descriptor, or -1.
int file_create_exclusive(const char* path, int mode);
// The whole file plus a NUL in a new tracked block (kx_free); the count read
// goes through size. Null for an absent, empty or non-regular file.
char* file_load(const char* path, int* size);
// Replaces the file whole (see file_replace_create): size, or -1 with any
// earlier file left as it was.
int file_save(const char* path, void* data, int size);
bool file_copy(char* from, char* to, char* buffer, int buffer_size);
bool file_move(char* from, char* to, bool use_rename);
// Numbered rotation: name.log -> name.1.log -> ... -> name.<count>.log.
// The number of files moved, or -1 at the first failure.
int file_backup(const char* path, int count);
bool ensure_path_exists(char* path);

// Path-name strings (no file-system access).
char* file_name_lastcomponent(char* path);
char* file_name_extension(char* path);
bool file_name_strip_extension(char* src, char* dst);
char* file_name_before_lastcomponent(char* path, char* out);
char* file_name_component(char* path, int index, char* out);
// In place; path must be a KX_PATH_MAX buffer. Null (path unchanged) when the
// result would not fit.
char* file_name_add_component(char* path, char* component);
char* file_name_concat(char* dir, char* name);
void file_name_clean(char* name, int space_char, int slash_char);
int file_name_compare(char* a, char* b);
// shot.0012.tif -> base "shot.", ext ".tif", digits "0012", result 4;
// -1 when the last component has no extension. Each output must hold
// strlen(path) + 1 bytes.
int file_name_parse_image_file_name(char* path, char* base, char* ext, char* digits);
// The inverse: base + frame zero-padded to width + "." + ext. The length
// written into out (a KX_PATH_MAX buffer), or -1 with out empty when the name
// would not fit.
int file_name_format_image_file_name(char* base, char* ext, int frame, int width, char* out);

// Unique and temporary names.
char* uuid_new();                      // 36-character text, release with uuid_delete
void uuid_delete(const char* uuid);
const char* get_temp_directory();      // "/tmp"
// Only a name: whoever creates the file does so with file_create_exclusive.
char* file_get_temp_name();
void file_get_temp_name_ex(char* prefix, char* out);
char* file_get_temp_name_ex_dyn(char* prefix);

// The path scratch buffer itself (KX_PATH_MAX bytes), for the standard
// environment functions that share it.
char* kx_path_scratch_buffer();

#endif  // __cplusplus

#endif  // KX_FILES_H
