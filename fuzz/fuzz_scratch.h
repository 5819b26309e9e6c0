// Scratch files and folders of the fuzz targets. Each is made once under
// $TMPDIR (else /tmp) with a unique name and removed, with whatever is in
// it, when the run ends, so that a run leaves nothing in the temporary
// folder. A run that dies of a fault skips the removal; scripts/fuzz.sh
// gives every target a private TMPDIR for that case.
#pragma once

#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace fuzzscratch {

inline int remove_entry(const char* path, const struct stat*, int, struct FTW*)
{
    std::remove(path);
    return 0;
}

// Removes a file, or a folder and everything under it, never following a
// symbolic link out of it.
inline void remove_tree(const std::string& path)
{
    nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

inline std::vector<std::string>& made()
{
    static std::vector<std::string> paths;
    return paths;
}

inline void remove_made()
{
    for (const std::string& p : made()) remove_tree(p);
    made().clear();
}

inline void keep(const std::string& path)
{
    if (made().empty()) std::atexit(remove_made);
    made().push_back(path);
}

inline std::string temp_root()
{
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

// A new empty file named prefix + six random characters + suffix.
inline std::string file(const std::string& prefix, const std::string& suffix = "")
{
    std::string p = temp_root() + "/" + prefix + "XXXXXX" + suffix;
    int fd = mkstemps(p.data(), int(suffix.size()));
    if (fd < 0) std::abort();
    close(fd);
    keep(p);
    return p;
}

// A new empty folder named prefix + six random characters.
inline std::string dir(const std::string& prefix)
{
    std::string p = temp_root() + "/" + prefix + "XXXXXX";
    if (!mkdtemp(p.data())) std::abort();
    keep(p);
    return p;
}

}  // namespace fuzzscratch
