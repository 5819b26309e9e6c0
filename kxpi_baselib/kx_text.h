// Text utilities: byte-order swaps, digit values, case folding, escaping for
// quoted output, line reading, word splitting (plain and with double-quote
// grouping), and the table-driven command reader for interactive line input.
#ifndef KX_TEXT_H
#define KX_TEXT_H

#include <cstdio>

// Byte order: each reverses the bytes of its value (for data written on a
// machine of the other byte order).
unsigned word32_swab(unsigned v);
unsigned short word16_swab(unsigned short v);
float float_swab(float v);
void word32_swab_vec(unsigned* p, int n);
void word16_swab_vec(unsigned short* p, int n);
void float_swab_vec(float* p, int n);

// Digit values: 0 for a character that is not a digit of the base.
int hexval(char c);
int decval(char c);

// In place: every upper-case letter becomes lower case.
void fold_lower(char* s);

// 0 when both are null, -1 when exactly one is, else strcmp.
int safe_strcmp(const char* a, const char* b);

// s with a backslash before every backslash and double quote, ready to be
// written between double quotes; in a shared static buffer (at most 4095
// characters, the copy stops before it would pass them). Null for null.
char* safe_string_constant(const char* s);

// One line of at most size - 1 characters without its newline; with unquote
// a line that both begins and ends with a double quote loses them. False at
// the end of input.
bool get_line(FILE* f, char* buf, int size, bool unquote);

// The n-th (from 1) white-space separated word of text, at most out_size - 1
// characters and a NUL; false when text has fewer than n words.
bool get_word(const char* text, int n, char* out, int out_size);

// The n-th word under the quote rules: white space outside double quotes
// separates words; a character just after a backslash is escaped (also
// after an escaped backslash, and across the white space that follows a
// word ending in a backslash); an unescaped double quote toggles quoting.
// Unescaped backslashes are dropped, and with strip unescaped quotes too.
// out_size bounds the source characters examined (at most out_size - 1).
bool get_word_quoted(const char* text, int n, char* out, int out_size, bool strip);

int count_words(const char* text);
int count_words_quoted(const char* text);

// Folds both texts to lower case in place, then true when the shorter is a
// prefix of the longer. An empty text matches anything.
bool partial_match(char* a, char* b);

// One row of a command table.
struct tagSCOMMANDS {
    const char* words;  // the command's words separated by blanks, e.g. "set speed"
    int id;             // what get_command returns for this command
    const char* help;   // one line of help
    int min_args;       // allowed number of arguments after the command words
    int max_args;
    bool live;          // working flag of get_command; need not be initialised
};

// Prompts (when out and prompt are given), reads a line from in, matches its
// leading words against the table by abbreviation and returns the chosen
// row's id with its arguments in args/nargs. 0 at the end of input (or for a
// null table or in). Errors: -1 unknown command, -2 ambiguous command, -3 too
// many arguments for the command, -4 too few, -5 more than max_args or 20.
// A "?" word lists the matching rows and prompts again. Without copy_args
// the arguments live in a shared static buffer (20 slots of 80 bytes) until
// the next call; with it each is a heap copy released by free_command_args.
int get_command(tagSCOMMANDS* table, int count, FILE* in, const char* prompt, FILE* out,
                char** args, int* nargs, int max_args, bool copy_args);

// Releases and clears the first n non-null entries of args.
void free_command_args(char** args, int n);

// Writes "words: help" for every row. Returns the result of the last write,
// 1 when out is given and nothing was written, 0 when out is null.
int dump_command_help(tagSCOMMANDS* table, int count, FILE* out);

#endif  // KX_TEXT_H
