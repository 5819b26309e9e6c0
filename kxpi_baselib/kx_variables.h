// Variables files: named text settings shared by every program on the
// machine, one small file each in <home>/Settings/Variables, named after the
// variable. File form (native byte order): int32 L = strlen(value) + 1, then
// the value and its NUL. A variable that is not set has no file.
//
// In the service build (KX_SERVICE_BUILD) the four functions are serialised
// by one process-wide lock.
#ifndef KX_VARIABLES_H
#define KX_VARIABLES_H

// Largest stored length (NUL included) that get_variable_static takes.
constexpr int kVariableStaticSize = 4096;

// Creates or replaces the variable; false when it cannot be written. The new
// file replaces the old one whole, so a failed write leaves the old value.
bool set_variable(const char* name, const char* value);

// The value in a new block of the tracked heap (release with kx_free); null
// when the variable is not set or its file is damaged.
char* get_variable(const char* name);

// The value in buf (4096 bytes), or in a shared static buffer when buf is
// null; null when the variable is not set, its file is damaged, or the
// stored length is 4096 or more. On null the target is left untouched.
char* get_variable_static(const char* name, char* buf);

// Removes the variable; false when it is not set or cannot be removed.
bool delete_variable(const char* name);

#endif  // KX_VARIABLES_H
