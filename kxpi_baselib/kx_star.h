// KxStar: a growable list of owned texts, each optionally carrying one
// fixed-size binary client record, with an optional hash index for exact
// lookups, lookup statistics, a time stamp and a binary file form.
//
// File form (native byte order):
//   int64 stamp | int32 client record length R | int32 item count N |
//   N x (int32 length L, L text bytes without NUL) | N x R record bytes
#ifndef KX_STAR_H
#define KX_STAR_H

#include <ctime>

// One node of an index chain. The text belongs to the list, not the node.
struct KxChain {
    KxChain* next;
    char* text;
    int index;
};

class KxStar {
public:
    // The index's bucket count; a prime, so that the byte sum spreads a little.
    static constexpr int kBuckets = 10739;

    KxStar();
    explicit KxStar(int client_len);
    virtual ~KxStar();

    // The list owns its texts and records; copies would free them twice.
    KxStar(const KxStar&) = delete;
    KxStar& operator=(const KxStar&) = delete;

    // Appends a copy of s; only for a list without client records.
    bool add(const char* s);
    // Appends a copy of s and of client_len bytes at client; only for a list
    // with client records.
    bool add_client(const char* s, const void* client);

    char* get(int i) const;
    void* get_client(int i) const;
    int n() const { return count; }

    // Removes item i, moving the later ones down; del(-1) removes every item
    // but keeps the arrays.
    bool del(int i);

    // Sum of the byte values (0..255) modulo kBuckets.
    static int hashfunc(const char* s);
    bool hash();
    void freehash();

    // Position of s or -1. Exact lookups use the index when it is built and
    // then answer the last position of a repeated text; without the index,
    // and for every case-blind lookup, the first position.
    int find(const char* s, bool exact);

    // Average chain nodes compared per indexed lookup; 0 without an index or
    // lookups. With reset the counters start again after the value is taken.
    float get_find_stats(bool reset);

    // Writes the file form, stamping the list with the time of writing.
    bool filewrite(const char* path);
    // A new list read from the file form (caller deletes it), or null when the
    // file cannot be read or its counts and lengths disagree with its size.
    static KxStar* fileread(const char* path);

    time_t get_timestamp() const { return stamp; }
    // The stamp as ctime writes it without its newline; shared static buffer.
    char* get_timestamp_string() const;

    // Kept public as plain data, in this order, for callers and tests that
    // look at the list's shape.
    char** items = nullptr;
    int count = 0;
    int capacity = 0;
    KxChain* buckets[kBuckets] = {};
    bool hashed = false;
    void** clients = nullptr;
    int client_len = 0;
    int finds = 0;
    int probes = 0;
    time_t stamp = 0;

private:
    bool grow(bool with_clients);
    void release_all();
};

#endif  // KX_STAR_H
