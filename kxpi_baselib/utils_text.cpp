// Text utilities and the table-driven command reader.
#include "kx_text.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

#include "kx_heap.h"

namespace {

constexpr int kEscapedTextSize = 4096;   // safe_string_constant's result buffer
constexpr int kCommandLineSize = 4096;   // one command line, 4095 characters
constexpr int kArgSlots = 20;            // get_command's static argument buffer
constexpr int kArgSlotSize = 80;

// Each safe_string_constant call overwrites this one buffer, so its result must be used or copied
// before the next call.
char g_escaped_text[kEscapedTextSize];
// Argument i lives in slot i. Without copy_args, get_command hands out pointers into these slots,
// and a later command's arguments overwrite them.
char g_arg_buffer[kArgSlots][kArgSlotSize];

// The cast matters: isspace is undefined for a negative char other than EOF, which bytes above 127
// become where char is signed.
bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Walks a text word by word under the quote rules. The escape flag survives
// the white space between words: a word ending in a backslash escapes the
// first character of the next one. Since a word only ends on unquoted white
// space or at the end of the text, every word begins unquoted.
struct QuoteScanner {
    const char* p;
    bool quoted = false;
    bool escaped = false;

    explicit QuoteScanner(const char* text) : p(text) {}

    // Moves to the start of the next word; false at the end of the text.
    bool next_word() {
        while (*p && is_blank(*p)) ++p;
        quoted = false;
        return *p != '\0';
    }

    // Consumes the current word. With out, copies it (examining at most
    // limit source characters) and ends the copy with a NUL.
    void take_word(char* out, int limit, bool strip) {
        // The limit counts source characters, not copied ones. With strip and a limit of 4, "abcd"
        // in quotes gives abc, because the opening quote uses up one of the four.
        int examined = 0;
        int kept = 0;
        while (*p) {
            char c = *p;
            if (!quoted && is_blank(c)) break;
            if (out && examined >= limit) break;
            ++p;
            ++examined;
            bool keep = true;
            // An escaped quote is copied and leaves quoted unchanged, so a\"b yields a"b.
            if (escaped) {
                // An escaped backslash still escapes what follows it.
                escaped = (c == '\\');
            } else if (c == '\\') {
                escaped = true;
                // The backslash is dropped whether or not strip is set; strip decides only about
                // unescaped quotes.
                keep = false;
            } else if (c == '"') {
                quoted = !quoted;
                keep = !strip;
            }
            if (keep && out) out[kept++] = c;
        }
        if (out) out[kept] = '\0';
    }
};

void write_text(FILE* out, const char* text) {
    if (out) std::fputs(text, out);
}

void write_row(FILE* out, const tagSCOMMANDS& row) {
    if (out) std::fprintf(out, "%s: %s\n", row.words ? row.words : "", row.help ? row.help : "");
}

}  // namespace

// Reverses the four bytes: 0x11223344 becomes 0x44332211. Applying it twice restores the value.
unsigned word32_swab(unsigned v) {
    return ((v & 0xffu) << 24) | ((v & 0xff00u) << 8) | ((v >> 8) & 0xff00u) | (v >> 24);
}

unsigned short word16_swab(unsigned short v) {
    return static_cast<unsigned short>(((v & 0xffu) << 8) | (v >> 8));
}

// The bits travel through memcpy because reading a float through an integer pointer would break
// the aliasing rules.
float float_swab(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    bits = word32_swab(bits);
    float r;
    std::memcpy(&r, &bits, sizeof r);
    return r;
}

// Swaps in place; a null pointer or a count of zero or less does nothing.
void word32_swab_vec(unsigned* p, int n) {
    for (int i = 0; p && i < n; ++i) p[i] = word32_swab(p[i]);
}

void word16_swab_vec(unsigned short* p, int n) {
    for (int i = 0; p && i < n; ++i) p[i] = word16_swab(p[i]);
}

void float_swab_vec(float* p, int n) {
    for (int i = 0; p && i < n; ++i) p[i] = float_swab(p[i]);
}

// A character that is no hex digit gives 0, the same as '0', so callers that care must check the
// input first.
int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
}

int decval(char c) { return (c >= '0' && c <= '9') ? c - '0' : 0; }

void fold_lower(char* s) {
    for (; s && *s; ++s) {
        unsigned char c = static_cast<unsigned char>(*s);
        if (std::isupper(c)) *s = static_cast<char>(std::tolower(c));
    }
}

// Two nulls are equal, but a single null gives -1 on whichever side it stands, so that result says
// "different" and not which comes first.
int safe_strcmp(const char* a, const char* b) {
    if (!a && !b) return 0;
    if (!a || !b) return -1;
    return std::strcmp(a, b);
}

char* safe_string_constant(const char* s) {
    if (!s) return nullptr;
    int n = 0;
    for (; *s; ++s) {
        bool special = (*s == '\\' || *s == '"');
        // An escape pair goes in whole or not at all. At n = 4094 a plain character still fits,
        // but a quote would need 2 more and exceed 4095, so the text is cut there rather than
        // ending in a lone backslash.
        if (n + (special ? 2 : 1) > kEscapedTextSize - 1) break;
        if (special) g_escaped_text[n++] = '\\';
        g_escaped_text[n++] = *s;
    }
    g_escaped_text[n] = '\0';
    return g_escaped_text;
}

// A line longer than size - 1 characters is returned in pieces, the rest coming with the following
// calls. False means end of file, a read error or bad arguments.
bool get_line(FILE* f, char* buf, int size, bool unquote) {
    if (!f || !buf || size < 1) return false;
    if (!std::fgets(buf, size, f)) return false;
    size_t len = std::strlen(buf);
    if (len > 0 && buf[len - 1] == '\n') buf[--len] = '\0';
    // Only one enclosing pair is removed, and the length test keeps a lone quote from counting as
    // both ends.
    if (unquote && len >= 2 && buf[0] == '"' && buf[len - 1] == '"') {
        std::memmove(buf, buf + 1, len - 2);
        buf[len - 2] = '\0';
    }
    return true;
}

// Words count from 1 and quotes have no meaning here. A word too long for out is cut to out_size -
// 1 characters; on false, out is untouched.
bool get_word(const char* text, int n, char* out, int out_size) {
    if (!text || !out || out_size < 1 || n < 1) return false;
    const char* p = text;
    for (int k = 1;; ++k) {
        while (*p && is_blank(*p)) ++p;
        if (!*p) return false;
        const char* start = p;
        while (*p && !is_blank(*p)) ++p;
        if (k == n) {
            size_t len = static_cast<size_t>(p - start);
            if (len > static_cast<size_t>(out_size - 1)) len = static_cast<size_t>(out_size - 1);
            std::memcpy(out, start, len);
            out[len] = '\0';
            return true;
        }
    }
}

bool get_word_quoted(const char* text, int n, char* out, int out_size, bool strip) {
    if (!text || !out || out_size < 1 || n < 1) return false;
    QuoteScanner scan(text);
    for (int k = 1;; ++k) {
        if (!scan.next_word()) return false;
        if (k == n) {
            scan.take_word(out, out_size - 1, strip);
            return true;
        }
        // Skipped words must still be scanned, since their quotes decide where they end and a
        // trailing escape carries into the next word.
        scan.take_word(nullptr, 0, strip);
    }
}

int count_words(const char* text) {
    if (!text) return 0;
    int n = 0;
    const char* p = text;
    for (;;) {
        while (*p && is_blank(*p)) ++p;
        if (!*p) return n;
        ++n;
        while (*p && !is_blank(*p)) ++p;
    }
}

// Uses the same scanner as get_word_quoted, so each number up to this count can be fetched there.
// a "b c" d counts 3; an unclosed quote runs to the end of the text.
int count_words_quoted(const char* text) {
    if (!text) return 0;
    QuoteScanner scan(text);
    int n = 0;
    while (scan.next_word()) {
        ++n;
        scan.take_word(nullptr, 0, false);
    }
    return n;
}

// Lowercases both buffers in place, so neither may be a literal. Either text may be the shorter:
// "he" and "helpme" both match "help", and an empty text matches everything.
bool partial_match(char* a, char* b) {
    if (!a || !b) return false;
    fold_lower(a);
    fold_lower(b);
    size_t len = std::min(std::strlen(a), std::strlen(b));
    return std::strncmp(a, b, len) == 0;
}

// Reads lines until one yields a command, then returns that row's id. It returns 0 at end of
// input, -1 for unknown, -2 for ambiguous, -3 and -4 for too many or too few arguments, and -5
// when they exceed the buffers. Ids should avoid these values.
int get_command(tagSCOMMANDS* table, int count, FILE* in, const char* prompt, FILE* out,
                char** args, int* nargs, int max_args, bool copy_args) {
    if (!table || !in) return 0;

    // Static storage keeps these large buffers off the stack, so calls must not overlap.
    static char line[kCommandLineSize];
    static char word[kCommandLineSize];
    static char row_word[kCommandLineSize];
    static char first_word[kCommandLineSize];

    for (;;) {
        if (out && prompt) {
            std::fprintf(out, "%s> ", prompt);
            std::fflush(out);
        }
        if (!get_line(in, line, kCommandLineSize, false)) return 0;
        int n_words = count_words_quoted(line);
        if (n_words == 0) continue;

        // The live flags sit in the caller's table and are narrowed word by word, so each new line
        // must revive all rows.
        for (int r = 0; r < count; ++r) table[r].live = true;
        int matches = count;
        bool last_was_help = false;
        int found_after = 0;  // words that chose the command, 0 while none
        int chosen = -1;

        for (int k = 1; k <= n_words && found_after == 0; ++k) {
            if (!get_word_quoted(line, k, word, kCommandLineSize, true)) return 0;

            // A "?" lists the rows that fit the words so far and narrows nothing. Without out it
            // is matched like any other word.
            if (out && std::strcmp(word, "?") == 0) {
                if (matches > 0) write_text(out, "\n");
                for (int r = 0; r < count; ++r)
                    if (table[r].live) write_row(out, table[r]);
                last_was_help = true;
                continue;
            }
            last_was_help = false;
            if (count <= 0) {
                write_text(out, "Unknown command.\n");
                return -1;
            }

            // A live row that has no k-th word (a row whose words are a
            // leading part of another's) stays live without counting as a
            // match, and takes no part in choosing or in the ambiguity test.
            matches = 0;
            int first_live = -1;
            // Several matches are fine while their k-th words are equal: "sh" fits both "show
            // disk" and "show time". With "set" and "show", "s" sets differ and is refused.
            bool differ = false;
            for (int r = 0; r < count; ++r) {
                if (!table[r].live || !table[r].words) continue;
                if (!get_word_quoted(table[r].words, k, row_word, kCommandLineSize, true)) continue;
                table[r].live = partial_match(word, row_word);
                if (!table[r].live) continue;
                ++matches;
                if (first_live < 0) {
                    first_live = r;
                    std::memcpy(first_word, row_word, std::strlen(row_word) + 1);
                } else if (std::strcmp(first_word, row_word) != 0) {
                    differ = true;
                }
            }
            if (matches == 0) {
                write_text(out, "Unknown command.\n");
                return -1;
            }
            if (differ) {
                write_text(out, "Ambiguous command.\n");
                return -2;
            }
            chosen = first_live;
            // For "sh t" with "show disk" and "show time", word 1 leaves two matches and word 2
            // leaves one, so found_after is 2. Later words are arguments.
            if (matches == 1) found_after = k;
        }

        if (found_after == 0) {
            // A line ending in "?" was a question, so the prompt returns instead of an error.
            if (last_was_help) continue;
            if (matches > 1) {
                write_text(out, "Ambiguous command.\n");
                return -2;
            }
            write_text(out, "Unknown command.\n");
            return -1;
        }

        const tagSCOMMANDS& row = table[chosen];
        if (found_after < n_words && get_word_quoted(line, found_after + 1, word, kCommandLineSize, true) &&
            std::strcmp(word, "?") == 0) {
            write_row(out, row);
            continue;
        }

        int n_args = n_words - found_after;
        if (n_args > row.max_args) {
            write_text(out, "Too many arguments supplied.\n");
            return -3;
        }
        if (n_args < row.min_args) {
            write_text(out, "Too few arguments supplied.\n");
            return -4;
        }
        // Checked before anything is stored, so failures leave args and nargs untouched.
        if (n_args > max_args || n_args > kArgSlots) {
            write_text(out, "Too many arguments for supplied argument buffer.\n");
            return -5;
        }
        for (int i = 0; i < n_args && args; ++i) {
            char* slot = g_arg_buffer[i];
            // At most 79 source characters of an argument are taken, stripped quotes included.
            get_word_quoted(line, found_after + 1 + i, slot, kArgSlotSize, true);
            // Copies belong to the caller, who releases them with free_command_args; an entry is
            // null if its copy failed.
            args[i] = copy_args ? kx_strdup(slot, __FILE__, __LINE__) : slot;
        }
        if (nargs) *nargs = n_args;
        return row.id;
    }
}

// Only for arguments fetched with copy_args, since the static slots are not heap blocks. Clearing
// each entry lets a repeated call find nothing to free.
void free_command_args(char** args, int n) {
    if (!args) return;
    for (int i = 0; i < n; ++i) {
        if (args[i]) {
            kx_free(args[i], __FILE__, __LINE__);
            args[i] = nullptr;
        }
    }
}

// Returns 0 without a stream, 1 when there are no rows to print, and otherwise the last fprintf
// result, which is negative on a write error.
int dump_command_help(tagSCOMMANDS* table, int count, FILE* out) {
    if (!out) return 0;
    int result = 1;
    if (!table) return result;
    for (int r = 0; r < count; ++r)
        result = std::fprintf(out, "%s: %s\n", table[r].words ? table[r].words : "",
                              table[r].help ? table[r].help : "");
    return result;
}
