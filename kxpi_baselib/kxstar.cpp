// KxStar: owned text list with client records, hash index and file form.
#include "kx_star.h"

#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <strings.h>

#include "kx_heap.h"

namespace {

constexpr int kFirstCapacity = 16;
constexpr long long kHeaderBytes = 16;  // stamp, record length, item count
constexpr int kTimestampChars = 24;     // ctime's text without its newline

// The one buffer behind get_timestamp_string() of all lists, so the next call on a different list
// replaces the text an earlier call returned.
char g_timestamp_text[kTimestampChars + 1];

// A short write counts as failure, and a zero size succeeds without touching p, as happens for an
// empty text.
bool write_bytes(FILE* f, const void* p, size_t n) { return n == 0 || std::fwrite(p, 1, n, f) == n; }

bool read_bytes(FILE* f, void* p, size_t n) { return n == 0 || std::fread(p, 1, n, f) == n; }

}  // namespace

// Without a record length the list holds plain texts: add() works only on such a list,
// add_client() only on one with a positive length. The array of records runs parallel to the array
// of texts, so items[i] and clients[i] belong together and must be moved and freed as a pair.
KxStar::KxStar() : KxStar(0) {}

KxStar::KxStar(int len) : client_len(len), stamp(std::time(nullptr)) {}

// The index goes first because its nodes point into the texts that release_all() frees.
KxStar::~KxStar() {
    freehash();
    release_all();
    kx_free(items, __FILE__, __LINE__);
    kx_free(clients, __FILE__, __LINE__);
}

// Empties the list but keeps both arrays and their capacity for reuse. It doesn't touch the hash
// index, so a caller must drop that beforehand or its nodes would point at freed texts.
void KxStar::release_all() {
    for (int i = 0; i < count; ++i) {
        kx_free(items[i], __FILE__, __LINE__);
        items[i] = nullptr;
        if (clients) {
            kx_free(clients[i], __FILE__, __LINE__);
            clients[i] = nullptr;
        }
    }
    count = 0;
}

// A failed growth leaves the list as it was: the old arrays stay valid when
// realloc fails, so nothing the caller added is lost.
bool KxStar::grow(bool with_clients) {
    // Doubling beyond this would overflow int. Capacities run 16, 32, 64 and so on, or double from
    // the item count for a list read from a file.
    if (capacity > INT_MAX / 2) return false;
    int new_capacity = capacity == 0 ? kFirstCapacity : capacity * 2;
    void* p = kx_realloc(items, sizeof(char*) * static_cast<size_t>(new_capacity), __FILE__, __LINE__);
    if (!p) return false;
    // Stored at once, since a successful realloc has already given up the old block. If the second
    // array then fails to grow, items is merely larger than capacity says, which does no harm.
    items = static_cast<char**>(p);
    if (with_clients) {
        p = kx_realloc(clients, sizeof(void*) * static_cast<size_t>(new_capacity), __FILE__, __LINE__);
        if (!p) return false;
        clients = static_cast<void**>(p);
    }
    capacity = new_capacity;
    return true;
}

// Appends a private copy of the text; duplicates are kept. Any index built by hash() is dropped,
// so after adding, exact searches scan the list until hash() is called again.
bool KxStar::add(const char* s) {
    if (client_len >= 1 || !s) return false;
    freehash();
    if (count + 1 > capacity && !grow(false)) return false;
    char* copy = kx_strdup(s, __FILE__, __LINE__);
    if (!copy) return false;
    items[count++] = copy;
    return true;
}

// Like add(), but also copies client_len bytes from client. Both copies are made before either
// array changes, so a failed allocation never leaves a text without its record.
bool KxStar::add_client(const char* s, const void* client) {
    if (client_len <= 0 || !s || !client) return false;
    freehash();
    if (count + 1 > capacity && !grow(true)) return false;
    char* copy = kx_strdup(s, __FILE__, __LINE__);
    if (!copy) return false;
    void* record = kx_malloc(static_cast<size_t>(client_len), __FILE__, __LINE__);
    if (!record) {
        kx_free(copy, __FILE__, __LINE__);
        return false;
    }
    std::memcpy(record, client, static_cast<size_t>(client_len));
    items[count] = copy;
    clients[count] = record;
    ++count;
    return true;
}

// The pointer still belongs to the list and dies when the item is deleted or the list is
// destroyed.
char* KxStar::get(int i) const { return (i >= 0 && i < count) ? items[i] : nullptr; }

void* KxStar::get_client(int i) const {
    return (clients && i >= 0 && i < count) ? clients[i] : nullptr;
}

// Deletes one item, or all of them for -1. The index is dropped even when i turns out to be out of
// range, and the items after i move down by one, so indexes the caller remembers beyond i are
// stale.
bool KxStar::del(int i) {
    freehash();
    if (i == -1) {
        release_all();
        return true;
    }
    if (i < 0 || i >= count) return false;
    kx_free(items[i], __FILE__, __LINE__);
    // With 5 items and i = 1, three entries follow and are moved down; deleting the last item
    // moves none.
    size_t later = static_cast<size_t>(count - i - 1);
    std::memmove(items + i, items + i + 1, later * sizeof(char*));
    if (clients) {
        kx_free(clients[i], __FILE__, __LINE__);
        std::memmove(clients + i, clients + i + 1, later * sizeof(void*));
    }
    --count;
    return true;
}

// Sums the bytes as unsigned values, so characters above 127 can't make the bucket negative. Order
// doesn't matter: "ab" and "ba" both sum to 195 and share a bucket. A null text lands in bucket 0.
int KxStar::hashfunc(const char* s) {
    unsigned long sum = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); p && *p; ++p) sum += *p;
    return static_cast<int>(sum % kBuckets);
}

// Builds the index for exact searches. Nodes borrow the list's text pointers and record positions,
// which is why each change to the list must discard them.
bool KxStar::hash() {
    freehash();
    for (int i = 0; i < count; ++i) {
        int b = hashfunc(items[i]);
        // New nodes go to the head of their chain, so among equal texts an indexed search meets
        // the one added last, whereas the linear scan in find() returns the first.
        KxChain* node = new (std::nothrow) KxChain{buckets[b], items[i], i};
        if (!node) {
            freehash();
            return false;
        }
        buckets[b] = node;
    }
    hashed = true;
    finds = probes = 0;
    return true;
}

void KxStar::freehash() {
    if (!hashed) return;
    for (KxChain*& head : buckets) {
        while (head) {
            KxChain* next = head->next;
            delete head;
            head = next;
        }
    }
    hashed = false;
}

// Returns the item's position or -1. Only exact searches can use the index, because texts
// differing in case hash to different sums; the others scan from the start.
int KxStar::find(const char* s, bool exact) {
    if (!s) return -1;
    if (exact && hashed) {
        ++finds;
        for (KxChain* node = buckets[hashfunc(s)]; node; node = node->next) {
            ++probes;
            if (std::strcmp(node->text, s) == 0) return node->index;
        }
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        if ((exact ? std::strcmp(items[i], s) : strcasecmp(items[i], s)) == 0) return i;
    }
    return -1;
}

// Average number of chain nodes compared for each indexed search: 3 searches that looked at 6
// nodes give 2.0. Without an index or searches it is 0, which also avoids dividing by zero.
float KxStar::get_find_stats(bool reset) {
    float average = (hashed && finds > 0) ? static_cast<float>(probes) / static_cast<float>(finds) : 0.0f;
    if (reset) finds = probes = 0;
    return average;
}

// Writes the 16-byte header, then each text as a 4-byte length and its bytes without a terminator,
// then all records back to back. Texts "ab" and "c" with 4-byte records take 16 + 6 + 5 + 8 = 35
// bytes. Numbers are in the machine's own byte order. The old file is truncated on opening, so a
// failed write doesn't preserve it.
bool KxStar::filewrite(const char* path) {
    if (!path) return false;
    FILE* f = std::fopen(path, "wb+");
    if (!f) return false;
    stamp = std::time(nullptr);
    int64_t stamp64 = stamp;
    int32_t record_len = client_len > 0 ? client_len : 0;
    int32_t n_items = count;
    bool ok = write_bytes(f, &stamp64, 8) && write_bytes(f, &record_len, 4) && write_bytes(f, &n_items, 4);
    for (int i = 0; ok && i < count; ++i) {
        size_t len = std::strlen(items[i]);
        if (len > INT32_MAX) {
            ok = false;
            break;
        }
        int32_t len32 = static_cast<int32_t>(len);
        ok = write_bytes(f, &len32, 4) && write_bytes(f, items[i], len);
    }
    for (int i = 0; ok && record_len > 0 && i < count; ++i)
        ok = write_bytes(f, clients[i], static_cast<size_t>(record_len));
    // Buffered bytes reach the disk only at close, so a full disk may first
    // show there.
    if (std::fclose(f) != 0) ok = false;
    return ok;
}

// Every count and length is checked against the bytes the file still holds
// before anything is allocated for it, so a damaged or hostile file can
// neither make us allocate wildly nor read past its end; the record block
// must fill the rest of the file exactly.
KxStar* KxStar::fileread(const char* path) {
    if (!path) return nullptr;
    FILE* f = std::fopen(path, "rb");
    if (!f) return nullptr;
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < kHeaderBytes) {
        std::fclose(f);
        return nullptr;
    }
    long long remaining = static_cast<long long>(st.st_size) - kHeaderBytes;

    int64_t stamp64 = 0;
    int32_t record_len = 0, n_items = 0;
    // Each text needs at least its 4-byte length, so a count of 10 with fewer than 40 bytes left
    // is refused before the arrays are allocated.
    if (!read_bytes(f, &stamp64, 8) || !read_bytes(f, &record_len, 4) || !read_bytes(f, &n_items, 4) ||
        record_len < 0 || n_items < 0 || 4LL * n_items > remaining) {
        std::fclose(f);
        return nullptr;
    }

    KxStar* list = new (std::nothrow) KxStar(record_len);
    bool ok = list != nullptr;
    if (ok) list->stamp = static_cast<time_t>(stamp64);
    if (ok && n_items > 0) {
        // Zeroed arrays matter here: texts are all read before the first record, so a failure in
        // between leaves null record slots rather than stray pointers for the destructor.
        list->items = static_cast<char**>(kx_calloc(static_cast<size_t>(n_items), sizeof(char*), __FILE__, __LINE__));
        ok = list->items != nullptr;
        if (ok && record_len > 0) {
            list->clients =
                static_cast<void**>(kx_calloc(static_cast<size_t>(n_items), sizeof(void*), __FILE__, __LINE__));
            ok = list->clients != nullptr;
        }
        if (ok) list->capacity = n_items;
    }

    for (int i = 0; ok && i < n_items; ++i) {
        int32_t len = 0;
        ok = remaining >= 4 && read_bytes(f, &len, 4);
        remaining -= 4;
        if (!ok || len < 0 || len > remaining) {
            ok = false;
            break;
        }
        char* text = static_cast<char*>(kx_malloc(static_cast<size_t>(len) + 1, __FILE__, __LINE__));
        if (!text || !read_bytes(f, text, static_cast<size_t>(len))) {
            kx_free(text, __FILE__, __LINE__);
            ok = false;
            break;
        }
        text[len] = '\0';
        remaining -= len;
        list->items[i] = text;
        // The count follows each stored text, so deleting the list after a failure frees exactly
        // the texts read so far.
        list->count = i + 1;
    }

    // Multiplied as long long, since count times record length can exceed 32 bits. Passing this
    // check also bounds the record allocations below by the file's size.
    if (ok && remaining != static_cast<long long>(n_items) * record_len) ok = false;
    for (int i = 0; ok && record_len > 0 && i < n_items; ++i) {
        void* record = kx_malloc(static_cast<size_t>(record_len), __FILE__, __LINE__);
        if (!record || !read_bytes(f, record, static_cast<size_t>(record_len))) {
            kx_free(record, __FILE__, __LINE__);
            ok = false;
            break;
        }
        list->clients[i] = record;
    }

    std::fclose(f);
    if (!ok) {
        delete list;
        return nullptr;
    }
    return list;
}

// Returns the stamp as 24 characters, cutting off the newline ctime_r adds, or an empty text if
// the time can't be converted.
char* KxStar::get_timestamp_string() const {
    char text[64];
    // A stamp read from a file may lie outside what ctime can express.
    if (!ctime_r(&stamp, text)) text[0] = '\0';
    std::snprintf(g_timestamp_text, sizeof g_timestamp_text, "%.*s", kTimestampChars, text);
    return g_timestamp_text;
}
