// Directory watch: a polling thread that reports files appearing in and
// disappearing from one directory. Only the service's build of the base
// library watches; in the plug-ins' build the calls do nothing and the start
// reports failure, since a plug-in must not leave threads behind in its host.
#ifndef KX_WATCH_H
#define KX_WATCH_H

#include <dirent.h>
#include <semaphore.h>

#include "kx_files.h"

typedef void (*dwatch_callback)(char* name);

struct tagDWATCH {
  DIR* dir;                    // directory handle of the scan in progress
  char path[KX_PATH_MAX];      // scratch: directory, "/", entry name
  char* directory;             // copy of the watched directory's name
  char** known;                // names seen by the last round, sorted
  int nknown;
  int capknown;
  char** scan;                 // names of the round in progress, sorted
  int nscan;
  int capscan;
  dwatch_callback new_file;
  dwatch_callback removed_file;
  bool full_path;              // callbacks get directory "/" name when set
  int thread_id;               // polling thread in the kxmp thread table

  // The end call raises `stopping` and posts `wake`; the polling thread
  // sees it at its next wait, leaves, and posts `finished`, so the lists
  // are freed only once the thread no longer touches them.
  sem_t wake;
  sem_t finished;
  bool stopping;
  bool finished_ready;
};

bool watch_directory_start(tagDWATCH* watch, const char* directory, dwatch_callback new_file,
                           dwatch_callback removed_file, bool full_path);
void watch_directory_end(tagDWATCH* watch);

#endif  // KX_WATCH_H
