// Text utilities and the command reader.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kx_text.h"

namespace {

// A stdio stream reading from a fixed text, closed with the object.
class InputText {
public:
    explicit InputText(const std::string& text) : text_(text) {
        // fmemopen reads directly from text_, so the copy must stay alive and unchanged while the
        // stream is open. Passing a temporary string to the constructor is fine for that reason.
        f_ = fmemopen(text_.data(), text_.size(), "r");
    }
    ~InputText() {
        if (f_) std::fclose(f_);
    }
    FILE* get() const { return f_; }

private:
    std::string text_;
    FILE* f_ = nullptr;
};

// A stdio stream collecting what is written to it.
class OutputText {
public:
    // The stream allocates and grows the buffer itself and stores its place and length through
    // these two pointers. Both values are up to date only after a flush or close.
    OutputText() { f_ = open_memstream(&buf_, &size_); }
    ~OutputText() {
        // Close before free: closing may still write to the buffer or move it. Afterwards the
        // buffer is the caller's to release.
        if (f_) std::fclose(f_);
        std::free(buf_);
    }
    FILE* get() const { return f_; }
    std::string text() {
        // Without the flush buf_ and size_ could still describe an earlier state. The text is
        // copied because later output may move the buffer.
        std::fflush(f_);
        return std::string(buf_, size_);
    }

private:
    char* buf_ = nullptr;
    size_t size_ = 0;
    FILE* f_ = nullptr;
};

TEST(TextTest, ByteSwaps) {
    EXPECT_EQ(word32_swab(0x11223344u), 0x44332211u);
    EXPECT_EQ(word16_swab(0x1122), 0x2211);

    float values[] = {1.5f, -3.25e-7f, 123456.789f};
    for (float v : values) {
        float once = float_swab(v);
        float twice = float_swab(once);
        // Compared as bytes, since a swapped float is just a bit pattern and may even be a NaN,
        // which is unequal to itself.
        EXPECT_EQ(std::memcmp(&v, &twice, sizeof v), 0);
        unsigned char a[4], b[4];
        std::memcpy(a, &v, 4);
        std::memcpy(b, &once, 4);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(a[i], b[3 - i]);
    }

    unsigned w32[] = {0x01020304u, 0xa0b0c0d0u};
    word32_swab_vec(w32, 2);
    EXPECT_EQ(w32[0], 0x04030201u);
    EXPECT_EQ(w32[1], 0xd0c0b0a0u);
    unsigned short w16[] = {0x0102, 0xa0b0, 0x7777};
    word16_swab_vec(w16, 2);  // the third word lies outside the count
    EXPECT_EQ(w16[0], 0x0201);
    EXPECT_EQ(w16[1], 0xb0a0);
    EXPECT_EQ(w16[2], 0x7777);
    float fv[] = {2.0f, 0.1f};
    float_swab_vec(fv, 2);
    EXPECT_EQ(fv[0], float_swab(2.0f));
    // The second swap undoes the first, so 0.1f must come back exactly, with no rounding allowed
    // for.
    float_swab_vec(fv, 2);
    EXPECT_EQ(fv[1], 0.1f);
}

TEST(TextTest, DigitValues) {
    struct Case {
        char c;
        // Anything that is not a digit of the base gives 0, the same as the digit '0', so callers
        // must check the character first if they need to know. '\xff' covers a char that is
        // negative where char is signed.
        int hex, dec;
    } cases[] = {{'0', 0, 0}, {'9', 9, 9}, {'A', 10, 0}, {'F', 15, 0}, {'f', 15, 0},
                 {'a', 10, 0}, {'g', 0, 0}, {'G', 0, 0}, {' ', 0, 0}, {'\xff', 0, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(hexval(c.c), c.hex) << c.c;
        EXPECT_EQ(decval(c.c), c.dec) << c.c;
    }
}

TEST(TextTest, FoldAndCompare) {
    char s[] = "MiXeD Case 42_Z";
    // Folds in place, so it needs a writable array and not a literal. Digits, blanks and the
    // underscore stay as they are.
    fold_lower(s);
    EXPECT_STREQ(s, "mixed case 42_z");

    EXPECT_EQ(safe_strcmp(nullptr, nullptr), 0);
    // One null gives -1 whichever side it is on, so with nulls the result says "different" and
    // cannot be used as a sort order.
    EXPECT_EQ(safe_strcmp("a", nullptr), -1);
    EXPECT_EQ(safe_strcmp(nullptr, "a"), -1);
    EXPECT_EQ(safe_strcmp("abc", "abc"), 0);
    EXPECT_LT(safe_strcmp("abc", "abd"), 0);
}

TEST(TextTest, SafeStringConstantEscapesAndStaysBounded) {
    EXPECT_EQ(safe_string_constant(nullptr), nullptr);
    EXPECT_STREQ(safe_string_constant("a\"b"), "a\\\"b");
    EXPECT_STREQ(safe_string_constant("c:\\x"), "c:\\\\x");
    EXPECT_STREQ(safe_string_constant(""), "");

    // Every character doubles: the copy stops at the last whole pair that
    // keeps it within 4095 characters.
    std::string quotes(5000, '"');
    // 2047 pairs make 4094 characters; one more pair would need 4096. Plain characters can use the
    // limit in full, hence 4095 below.
    EXPECT_EQ(std::strlen(safe_string_constant(quotes.c_str())), 4094u);
    std::string plain(5000, 'x');
    EXPECT_EQ(std::strlen(safe_string_constant(plain.c_str())), 4095u);
}

TEST(TextTest, GetLine) {
    InputText in("\"x y\"\nplain\n\"\nlast");
    char buf[64];
    ASSERT_TRUE(get_line(in.get(), buf, sizeof buf, true));
    EXPECT_STREQ(buf, "x y");
    ASSERT_TRUE(get_line(in.get(), buf, sizeof buf, true));
    EXPECT_STREQ(buf, "plain");
    ASSERT_TRUE(get_line(in.get(), buf, sizeof buf, true));
    EXPECT_STREQ(buf, "\"");  // one quote alone is not a quoted line
    ASSERT_TRUE(get_line(in.get(), buf, sizeof buf, true));
    // The last line has no newline and is still delivered; only the call after it returns false.
    EXPECT_STREQ(buf, "last");
    EXPECT_FALSE(get_line(in.get(), buf, sizeof buf, true));

    InputText kept("\"q\"\n");
    ASSERT_TRUE(get_line(kept.get(), buf, sizeof buf, false));
    EXPECT_STREQ(buf, "\"q\"");

    InputText longer("abcdefgh\n");
    char small[4];
    // Four bytes hold three characters and the NUL, so the line is cut to "abc" and the call still
    // succeeds.
    ASSERT_TRUE(get_line(longer.get(), small, sizeof small, false));
    EXPECT_STREQ(small, "abc");
}

TEST(TextTest, PlainWords) {
    struct Case {
        const char* text;
        // Words are numbered from 1; 0 finds nothing. out_size includes the NUL, so 3 cuts "alpha"
        // to "al". Quotes mean nothing here: in the last row the second word is the quote and b.
        int n;
        int out_size;
        bool found;
        const char* word;
    } cases[] = {
        {"  alpha beta  ", 2, 64, true, "beta"},
        {"  alpha beta  ", 3, 64, false, ""},
        {"  alpha beta  ", 1, 3, true, "al"},
        {"  alpha beta  ", 0, 64, false, ""},
        {"", 1, 64, false, ""},
        {"one\ttwo\nthree", 3, 64, true, "three"},
        {"a \"b c\" d", 2, 64, true, "\"b"},
    };
    for (const Case& c : cases) {
        char out[64] = "";
        EXPECT_EQ(get_word(c.text, c.n, out, c.out_size), c.found) << c.text << " #" << c.n;
        // What out holds after a failed search is not part of the checked behaviour, so it is
        // compared only on success.
        if (c.found) {
            EXPECT_STREQ(out, c.word) << c.text << " #" << c.n;
        }
    }
    EXPECT_EQ(count_words("  alpha beta  "), 2);
    EXPECT_EQ(count_words(""), 0);
    EXPECT_EQ(count_words("a \"b c\" d"), 4);
}

TEST(TextTest, QuotedWords) {
    struct Case {
        const char* text;
        int n;
        bool strip;
        // Counts the NUL and also the characters that stripping removes. For the quoted abcdef and
        // size 3, two characters are examined, the quote and the a, and only the a is left.
        int out_size;
        bool found;
        const char* word;
        const char* why;
    } cases[] = {
        {"a \"b c\" d", 2, true, 64, true, "b c", "quotes group"},
        {"a \"b c\" d", 2, false, 64, true, "\"b c\"", "quotes kept without strip"},
        {"a \"b c\" d", 3, true, 64, true, "d", "word after a quoted one"},
        {"a \"b c\" d", 4, true, 64, false, "", "only three words"},
        {"x\\\"y", 1, true, 64, true, "x\"y", "escaped quote is kept, its backslash dropped"},
        {"x\\\\y", 1, true, 64, true, "x\\y", "two backslashes give one"},
        {"a\\ b", 2, true, 64, true, "b", "a word-ending backslash escapes the next word's start"},
        {"a\\ \"b c\"", 2, true, 64, true, "\"b", "so an escaped quote is kept and opens no quoting"},
        {"a\\ \"b c\"", 3, true, 64, true, "c", "the later quote opens it instead"},
        {"a \"b c d", 2, true, 64, true, "b c d", "an unclosed quote takes the rest"},
        {"\"abcdef\"", 1, true, 3, true, "a", "out_size bounds the characters examined"},
        {"ab\"c d\"e", 1, true, 64, true, "abc de", "quotes inside a word"},
    };
    for (const Case& c : cases) {
        char out[64] = "";
        EXPECT_EQ(get_word_quoted(c.text, c.n, out, c.out_size, c.strip), c.found) << c.why;
        if (c.found) {
            EXPECT_STREQ(out, c.word) << c.why;
        }
    }
    EXPECT_EQ(count_words_quoted("a \"b c\" d"), 3);
    EXPECT_EQ(count_words_quoted("a \"b c d"), 2);
    // The count has to agree with the word numbers used above: the backslash ends the first word
    // and escapes the quote, so that quote and b form the second word, and c with the later quote
    // forms the third.
    EXPECT_EQ(count_words_quoted("a\\ \"b c\""), 3);
    EXPECT_EQ(count_words_quoted("   "), 0);
}

TEST(TextTest, PartialMatchIsCaseBlindPrefixAndFoldsArguments) {
    struct Case {
        const char* a;
        const char* b;
        bool match;
    } cases[] = {
        {"se", "set", true}, {"SET", "se", true}, {"set", "show", false},
        {"", "anything", true}, {"sp", "speed", true}, {"spx", "speed", false},
    };
    for (const Case& c : cases) {
        // partial_match lowers both arguments in place, so the literals are copied into writable
        // strings first. Either side may be the shorter one, and an empty string matches
        // everything.
        std::string a = c.a, b = c.b;
        EXPECT_EQ(partial_match(a.data(), b.data()), c.match) << c.a << " / " << c.b;
    }
    char a[] = "ABC", b[] = "AbCd";
    EXPECT_TRUE(partial_match(a, b));
    EXPECT_STREQ(a, "abc");
    EXPECT_STREQ(b, "abcd");
}

// The table of set speed / set size / show, as an interactive tool would
// declare it.
std::vector<tagSCOMMANDS> speed_table() {
    // The number in each row is what get_command returns for it. The two after the help text are
    // the least and the most arguments allowed: "set speed" without a value gives -4, with two
    // values -3.
    return {
        {"set speed", 1, "Set the speed", 1, 1, false},
        {"set size", 2, "Set the size", 1, 1, false},
        {"show", 3, "Show the settings", 0, 0, false},
    };
}

struct CommandRun {
    int result = 0;
    int nargs = -1;
    std::vector<std::string> args;
    std::string output;
};

CommandRun run_command(std::vector<tagSCOMMANDS> table, const std::string& input, int max_args = 20,
                       bool copy_args = false) {
    InputText in(input);
    OutputText out;
    // Cleared at the start, so that freeing after a run that stored nothing meets only null
    // entries.
    char* args[20] = {};
    CommandRun run;
    run.result = get_command(table.data(), static_cast<int>(table.size()), in.get(), "kx", out.get(), args,
                             &run.nargs, max_args, copy_args);
    // Only a positive result means that a command was found and its arguments stored. They are
    // turned into strings here, before any later call or the free below can change or release
    // them.
    if (run.result > 0)
        for (int i = 0; i < run.nargs; ++i) run.args.push_back(args[i] ? args[i] : "<null>");
    // Only copies may be freed; without copy_args the pointers lead into storage that does not
    // belong to the caller.
    if (copy_args) free_command_args(args, 20);
    run.output = out.text();
    return run;
}

TEST(TextTest, GetCommandResults) {
    struct Case {
        const char* line;
        // A positive value is the number of the chosen row and 0 is the end of the input; negative
        // values are the errors. In "se sp 5" the first word leaves both set rows, the second
        // leaves only "set speed", and 5 becomes its argument.
        int result;
        const char* message;  // expected at the end of the output
        std::vector<std::string> args;
    } cases[] = {
        {"se sp 5\n", 1, "", {"5"}},
        {"SET SIZE 7\n", 2, "", {"7"}},
        {"s\n", -2, "Ambiguous command.\n", {}},
        {"sh\n", 3, "", {}},
        {"x\n", -1, "Unknown command.\n", {}},
        {"set x 1\n", -1, "Unknown command.\n", {}},
        {"set speed\n", -4, "Too few arguments supplied.\n", {}},
        {"set speed 5 6\n", -3, "Too many arguments supplied.\n", {}},
        {"set\n", -2, "Ambiguous command.\n", {}},
        {"\n   \nsh\n", 3, "", {}},  // blank lines prompt again
        {"se sp \"a b\"\n", 1, "", {"a b"}},
        {"", 0, "", {}},
    };
    for (const Case& c : cases) {
        CommandRun run = run_command(speed_table(), c.line);
        EXPECT_EQ(run.result, c.result) << c.line;
        // Cuts off as many characters from the end as the message has, since prompts stand before
        // it. The min keeps the start from going below zero when the output is shorter. For an
        // empty message the tail is empty too.
        std::string tail = run.output.substr(run.output.size() - std::min(run.output.size(), std::strlen(c.message)));
        EXPECT_EQ(tail, c.message) << c.line;
        if (c.result > 0) {
            EXPECT_EQ(run.nargs, static_cast<int>(c.args.size())) << c.line;
            EXPECT_EQ(run.args, c.args) << c.line;
        }
    }
}

TEST(TextTest, GetCommandCountsWordsBeyondTheChoiceAsArguments) {
    std::vector<tagSCOMMANDS> table = {{"show status", 7, "Show status", 0, 0, false}};
    // With one row the first word already decides, so "status" is counted as an argument, and the
    // row allows none. The short form "sho" alone is therefore accepted while the full name is
    // not.
    EXPECT_EQ(run_command(table, "show status\n").result, -3);
    EXPECT_EQ(run_command(table, "sho\n").result, 7);
}

TEST(TextTest, GetCommandArgumentBufferLimits) {
    // The row allows the argument, but a max_args of 0 leaves no place to store it, which has its
    // own result.
    EXPECT_EQ(run_command(speed_table(), "se sp 5\n", 0).result, -5);

    std::vector<tagSCOMMANDS> many = {{"many", 9, "Takes lots", 0, 30, false}};
    std::string line = "many";
    // 21 arguments stay below the 30 allowed by both the row and max_args, and are still refused
    // with -5, so a smaller limit inside get_command applies.
    for (int i = 0; i < 21; ++i) line += " a";
    CommandRun run = run_command(many, line + "\n", 30);
    EXPECT_EQ(run.result, -5);
    EXPECT_NE(run.output.find("Too many arguments for supplied argument buffer.\n"), std::string::npos);
}

TEST(TextTest, GetCommandArgumentSlots) {
    std::vector<tagSCOMMANDS> table = {{"pair", 4, "Two texts", 2, 2, false}};
    std::string a(30, 'a'), b(30, 'b');
    InputText in("pair " + a + " " + b + "\n");
    char* args[2] = {};
    int nargs = 0;
    ASSERT_EQ(get_command(table.data(), 1, in.get(), nullptr, nullptr, args, &nargs, 2, false), 4);
    ASSERT_EQ(nargs, 2);
    EXPECT_EQ(std::string(args[0]), a);
    EXPECT_EQ(std::string(args[1]), b);
    // Without copying, the arguments lie in neighbouring slots of 80 bytes, each holding 79
    // characters and the NUL.
    EXPECT_EQ(args[1] - args[0], 80);

    // Arguments longer than a slot are cut to 79 characters.
    std::string huge(200, 'z');
    InputText in2("pair " + huge + " x\n");
    ASSERT_EQ(get_command(table.data(), 1, in2.get(), nullptr, nullptr, args, &nargs, 2, false), 4);
    EXPECT_EQ(std::string(args[0]), huge.substr(0, 79));

    // Copies belong to the caller and outlive the next call.
    InputText in3("pair one two\n");
    ASSERT_EQ(get_command(table.data(), 1, in3.get(), nullptr, nullptr, args, &nargs, 2, true), 4);
    InputText in4("pair three four\n");
    char* other[2] = {};
    // A separate array is used so that args keeps its pointers. If the third call had not made
    // copies, this call could overwrite the texts they point to.
    ASSERT_EQ(get_command(table.data(), 1, in4.get(), nullptr, nullptr, other, &nargs, 2, false), 4);
    EXPECT_STREQ(args[0], "one");
    EXPECT_STREQ(args[1], "two");
    // Frees each copy and sets its entry to null, so no stale pointer stays behind. A null array
    // is accepted as well.
    free_command_args(args, 2);
    EXPECT_EQ(args[0], nullptr);
    EXPECT_EQ(args[1], nullptr);
    free_command_args(nullptr, 2);
}

TEST(TextTest, GetCommandHelp) {
    // "?" after a found command shows its row and prompts again.
    CommandRun run = run_command(speed_table(), "sh ?\nsh\n");
    // The first line only produces help and chooses nothing; the 3 comes from the second line.
    // This is why the output holds two prompts, each made of the given "kx" and "> ".
    EXPECT_EQ(run.result, 3);
    EXPECT_EQ(run.output, "kx> show: Show the settings\nkx> ");

    // A lone "?" lists every row; the words are used up, so it prompts again.
    run = run_command(speed_table(), "?\n");
    // After the list the loop asks again and meets the end of the input, so 0 is returned and the
    // output ends in a bare prompt.
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.output,
              "kx> \nset speed: Set the speed\nset size: Set the size\nshow: Show the settings\nkx> ");

    // "?" after a partial command lists the rows still in the running.
    run = run_command(speed_table(), "set ?\n");
    EXPECT_EQ(run.output, "kx> \nset speed: Set the speed\nset size: Set the size\nkx> ");

    // Without an output stream there is neither prompt nor help nor message.
    InputText in("x\n");
    std::vector<tagSCOMMANDS> table = speed_table();
    // args and nargs may be null here because the line fails before there is an argument to store.
    EXPECT_EQ(get_command(table.data(), 3, in.get(), "kx", nullptr, nullptr, nullptr, 0, false), -1);
    // A missing table gives the same 0 as the end of the input.
    EXPECT_EQ(get_command(nullptr, 3, in.get(), "kx", nullptr, nullptr, nullptr, 0, false), 0);
}

TEST(TextTest, GetCommandRowThatLeadsAnother) {
    // "set" is a leading part of "set speed": once the line goes past it,
    // the longer row decides.
    std::vector<tagSCOMMANDS> table = {
        {"set", 1, "Set", 0, 1, false},
        {"set speed", 2, "Set the speed", 1, 1, false},
    };
    // After "set" both rows still fit. "speed" goes beyond the short row, which could also have
    // taken it as its one allowed argument, so row 2 is chosen and 5 is left as its argument.
    CommandRun run = run_command(table, "set speed 5\n");
    EXPECT_EQ(run.result, 2);
    EXPECT_EQ(run.args, std::vector<std::string>{"5"});
}

TEST(TextTest, DumpCommandHelp) {
    std::vector<tagSCOMMANDS> table = speed_table();
    OutputText out;
    int r = dump_command_help(table.data(), 3, out.get());
    EXPECT_EQ(out.text(), "set speed: Set the speed\nset size: Set the size\nshow: Show the settings\n");
    // The result is the number of characters printed for the last row, 24 here, and not the total.
    EXPECT_EQ(r, static_cast<int>(std::strlen("show: Show the settings\n")));
    // No rows or no table gives 1, while a missing stream gives 0, so neither value is a count of
    // printed characters.
    EXPECT_EQ(dump_command_help(table.data(), 0, out.get()), 1);
    EXPECT_EQ(dump_command_help(nullptr, 3, out.get()), 1);
    EXPECT_EQ(dump_command_help(table.data(), 3, nullptr), 0);
}

}  // namespace
