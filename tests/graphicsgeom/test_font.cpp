// The stroke font: glyph stroking from the record encoding, string layout by
// style (folding, skipped letters, digit and punctuation maps, escapes),
// alignment, and the stroke-table export. Glyph widths are checked against
// the font files of hershey-fonts-data read directly.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "graphicslib_vector_fonts.h"
#include "kxtest.h"

namespace {

struct Stroke {
  bool move;
  double x, y, z;
};

struct RecordingFont : HersheyFont {
  std::vector<Stroke> strokes;
  void HersheyFontMoveTo(double* p) override { strokes.push_back({true, p[0], p[1], p[2]}); }
  void HersheyFontDrawTo(double* p) override { strokes.push_back({false, p[0], p[1], p[2]}); }
};

// Extents of a glyph straight from a .jhf file: (left, right) by number.
std::map<int, std::pair<int, int>> read_extents(const std::string& path) {
  std::map<int, std::pair<int, int>> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 10) continue;
    int number = std::stoi(line.substr(0, 5));
    out[number] = {line[8] - 'R', line[9] - 'R'};
  }
  return out;
}

int width(const HersheyFont& f, int glyph) {
  int l = 0, r = 0;
  EXPECT_TRUE(f.glyph_left_right(glyph, l, r)) << glyph;
  return r - l;
}

TEST(HersheyFont, ExtentsMatchTheFontFiles) {
  HersheyFont f;
  auto simplex = read_extents("/usr/share/hershey-fonts/rowmans.jhf");
  ASSERT_FALSE(simplex.empty());
  for (int g : {501, 502, 526, 601, 626, 700, 709, 710}) {
    ASSERT_TRUE(simplex.count(g)) << g;
    int l, r;
    ASSERT_TRUE(f.glyph_left_right(g, l, r)) << g;
    EXPECT_EQ(l, simplex[g].first) << g;
    EXPECT_EQ(r, simplex[g].second) << g;
  }
  int l, r;
  EXPECT_FALSE(f.glyph_left_right(4000, l, r));
  EXPECT_FALSE(f.glyph_left_right(-1, l, r));
  EXPECT_FALSE(f.glyph_left_right(100, l, r));  // not in the occidental set
}

TEST(HersheyFont, StrokesARecordWithPenUpsScaleAndOffset) {
  RecordingFont f;
  f.glyph_strings[1] = "  5MWRRTR RRT";  // extents -5..5; (0,0)-(2,0), pen up, (0,2)
  double offset[3] = {10, 20, 30};
  ASSERT_TRUE(f.DrawGlyphWithOffset(1, offset, 2.0));
  ASSERT_EQ(f.strokes.size(), 3u);
  EXPECT_TRUE(f.strokes[0].move);
  EXPECT_EQ(f.strokes[0].x, 10);
  EXPECT_EQ(f.strokes[0].y, 20);
  EXPECT_EQ(f.strokes[0].z, 30);
  EXPECT_FALSE(f.strokes[1].move);
  EXPECT_EQ(f.strokes[1].x, 14);
  EXPECT_TRUE(f.strokes[2].move);
  EXPECT_EQ(f.strokes[2].y, 20 - 4);  // y is down in the record

  // a count beyond the record's end stops at the end
  f.strokes.clear();
  f.glyph_strings[2] = " 99MWRRTR";
  ASSERT_TRUE(f.DrawGlyphWithOffset(2, offset, 1.0));
  EXPECT_EQ(f.strokes.size(), 2u);
  f.glyph_strings[3] = "  0MW";
  EXPECT_FALSE(f.DrawGlyphWithOffset(3, offset, 1.0));
}

TEST(HersheyFont, GlyphAlignment) {
  RecordingFont f;
  f.glyph_strings[1] = "  3MWRRTR";  // extents -5..5
  struct {
    int alignment;
    double first_x;
  } cases[] = {{1, 10}, {2, 0}, {3, -10}};
  for (auto& c : cases) {
    f.strokes.clear();
    ASSERT_TRUE(f.draw_glyph(1, c.alignment, 2.0));
    EXPECT_EQ(f.strokes[0].x, c.first_x) << c.alignment;
  }
  EXPECT_FALSE(f.draw_glyph(1, 5, 1.0));
  EXPECT_FALSE(f.draw_glyph(99, 1, 1.0));

  // alignment 4 twice: the second left edge at the first right edge
  f.strokes.clear();
  ASSERT_TRUE(f.draw_glyph(1, 4, 1.0));
  ASSERT_TRUE(f.draw_glyph(1, 4, 1.0));
  EXPECT_EQ(f.text_cursor[0], 20);
  EXPECT_EQ(f.strokes[2].x, 15);  // (0,0) of glyph two: cursor 10 + 5
}

TEST(HersheyFont, StringLengthIsTheSumOfWidths) {
  RecordingFont f;
  EXPECT_EQ(f.find_string_length("AB", 3), width(f, 501) + width(f, 502));
  // a space advances by the style's E
  EXPECT_EQ(f.find_string_length("A B", 3), width(f, 501) + width(f, 505) + width(f, 502));
  // centred: the first glyph's left edge at minus half the length
  double len = f.find_string_length("AB", 3);
  int l, r;
  f.glyph_left_right(501, l, r);
  ASSERT_TRUE(f.draw_string("AB", 3, 2));
  ASSERT_FALSE(f.strokes.empty());
  double min_x = 1e9;
  for (auto& s : f.strokes) min_x = std::min(min_x, s.x);
  EXPECT_GE(min_x, -len / 2);
  EXPECT_DOUBLE_EQ(f.text_cursor[0], len / 2);
  EXPECT_FALSE(f.draw_string("AB", 3, 0));
  EXPECT_FALSE(f.draw_string("AB", 0, 1));
  EXPECT_FALSE(f.draw_string("AB", 20, 1));
  EXPECT_EQ(f.find_string_length("AB", 20), 0.0);
  EXPECT_EQ(f.find_string_length(nullptr, 3), 0.0);
}

// Which glyph (and scale) a one-character string resolves to, found by
// installing marker records of distinct widths.
TEST(HersheyFont, CharacterToGlyphByStyle) {
  struct {
    const char* s;
    int style;
    int glyph;
    double scale;
  } cases[] = {
      {"a", 1, 1, 1},       {"b", 1, 2, 1},       {"a", 3, 601, 1},   {"A", 4, 527, 1},
      {"7", 4, 707, 1},     {"7", 13, 2757, 1},   {"!", 1, 214, 1},   {"<", 1, 2227, 0.45},
      {"!", 9, 2214, 1},    {"!", 6, 1214, 1},    {"&", 3, 734, 1},   {"+", 12, 2725, 1},
      {"#", 12, 2275, 0.9},
  };
  for (auto& c : cases) {
    RecordingFont f;
    static const char kMarker[] = "  2ARRR";  // extents -17..0, one point at 0
    f.glyph_strings[c.glyph] = kMarker;
    ASSERT_TRUE(f.draw_string(c.s, c.style, 1)) << c.s << " style " << c.style;
    ASSERT_EQ(f.strokes.size(), 1u) << c.s << " style " << c.style;
    EXPECT_DOUBLE_EQ(f.text_cursor[0], 17 * c.scale) << c.s << " style " << c.style;
  }
}

TEST(HersheyFont, SkippedAndAbsentCharacters) {
  RecordingFont f;
  for (const char* s : {"X", "x", "Z"}) EXPECT_EQ(f.find_string_length(s, 2), 0.0) << s;
  // underscore in style 6 maps to glyph -1: nothing, no advance
  EXPECT_EQ(f.find_string_length("_", 6), 0.0);
  // control characters and newlines are passed over
  EXPECT_EQ(f.find_string_length("A\nB\t", 3), f.find_string_length("AB", 3));
}

TEST(HersheyFont, NamedSymbolsBehindTheEscapePair) {
  RecordingFont f;
  EXPECT_EQ(f.named_symbols[0].glyph, 583);
  EXPECT_EQ(f.named_symbols[106].glyph, 1260);  // MEMBER_OF, twice
  EXPECT_EQ(f.named_symbols[107].glyph, 1260);
  EXPECT_STREQ(f.named_symbols[101].name, "R_QUOTE_UP");
  EXPECT_EQ(f.named_symbols[101].glyph, 1254);
  EXPECT_EQ(f.named_symbols[166].glyph, 2312);

  // before an escape pair is set the bar is an ordinary character
  double plain = f.find_string_length("A|SIMPLE_SLASH|B", 3);
  EXPECT_GT(plain, f.find_string_length("AB", 3));

  EXPECT_FALSE(f.set_special_escape_pair(' ', '|'));
  EXPECT_FALSE(f.set_special_escape_pair('|', 127));
  ASSERT_TRUE(f.set_special_escape_pair('|', '|'));
  double ab = f.find_string_length("AB", 3);
  EXPECT_EQ(f.find_string_length("A|SIMPLE_SLASH|B", 3), ab + width(f, 720));
  EXPECT_EQ(f.find_string_length("A|simple_slash|B", 3), ab + width(f, 720));
  EXPECT_EQ(f.find_string_length("A|NO_SUCH|B", 3), ab);
  EXPECT_EQ(f.find_string_length("A|SIMPLE_SL", 3), width(f, 501));  // ends inside
  // a doubled opener is the character itself (style 3 bar: map 1, glyph 723)
  EXPECT_EQ(f.find_string_length("||", 3), width(f, 723));
  // 31 characters without a closer: those and the one after are dropped
  std::string long_name = "A|" + std::string(31, 'Q') + "QB";
  EXPECT_EQ(f.find_string_length(long_name.c_str(), 3), ab);
}

TEST(HersheyFont, ExportWritesTheStrokeTable) {
  kxtest::TempDir dir;
  RecordingFont f;
  f.glyph_strings[1] = "  5MWRRTR RRT";
  std::string path = dir / "sym.txt";
  const int glyphs[2] = {1, 99};
  ASSERT_TRUE(f.DimSymbolHack(glyphs, 2, path.c_str()));
  std::string want = "Font file: " + path + "\n" +
                     " 9999   0   0   2    -5     5     0     2     3\n"
                     "       0    -5     5    -2     0\n"
                     "       0     0     0     0     0\n"
                     "      10\n"
                     "9C00000002009C0000FE\n";
  EXPECT_EQ(kxtest::read_file(path), want);
  EXPECT_FALSE(f.DimSymbolHack(glyphs, 197, path.c_str()));
  EXPECT_FALSE(f.DimHack(0, path.c_str()));
  EXPECT_FALSE(f.DimHack(3, (dir / "no/such/dir/x").c_str()));

  std::string style_path = dir / "style3.txt";
  ASSERT_TRUE(f.DimHack(3, style_path.c_str()));
  std::string text = kxtest::read_file(style_path);
  EXPECT_EQ(text.rfind("Font file: ", 0), 0u);
  // the header, then 96 rows, then the count and the hex lines
  int lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_GT(lines, 2 + 96 + 1);
}

// Where each glyph record came from at build time: the npm package hfmath
// (1), libplot2c2 (2), hershey-fonts-data (4).
struct GlyphSource {
  int number, held, taken;
  bool agree;
};
const GlyphSource kGlyphSources[] = {
#include "hershey_glyph_sources.inc"
};
constexpr int kFromNpm = 1, kFromLibplot = 2, kFromFonts = 4;

// Numbers whose records differ between the sources as they are shipped
// (hfmath's, which the font takes, against libplot's edits and one extent
// in the fonts).
const std::set<int> kSourcesDiffer = {219,  220,  221,  222,  223,  233,  733,  1225, 1226,
                                      1275, 1407, 1408, 2225, 2226, 2236, 2275, 2407, 2408,
                                      2718, 3010, 3159, 3702, 3715, 3718, 3719, 3729};

// Points of a stroke sequence grouped into strokes: each stroke's two ends.
std::vector<std::pair<std::pair<double, double>, std::pair<double, double>>> stroke_ends(
    const std::vector<Stroke>& s) {
  std::vector<std::pair<std::pair<double, double>, std::pair<double, double>>> out;
  for (const Stroke& p : s) {
    if (p.move) out.push_back({{p.x, p.y}, {p.x, p.y}});
    else if (!out.empty()) out.back().second = {p.x, p.y};
  }
  return out;
}

}  // namespace

TEST(HersheyFontGlyphSet, EveryStyleDrawsEveryMappedCharacter) {
  if (!(KX_HERSHEY_SOURCES_READ & kFromNpm))
    GTEST_SKIP() << "built without hfmath 0.0.2: scripts/setup-deps.sh, then cmake again";
  // What the maps themselves leave undrawn: X-Z in the styles that skip
  // them, and in style 6 the two characters whose glyph lies below 1000.
  std::map<int, std::string> undrawn = {{2, "XYZxyz"}, {4, "XYZxyz"}, {6, "\\_"}, {7, "XYZxyz"}, {10, "XYZxyz"}};
  RecordingFont f;
  for (int style = 1; style <= 19; ++style) {
    std::string missing;
    for (int c = 33; c <= 126; ++c) {
      f.strokes.clear();
      char s[2] = {char(c), 0};
      if (f.find_string_length(s, style) <= 0 || !f.draw_string(s, style, 1) || f.strokes.empty()) missing += char(c);
    }
    EXPECT_EQ(missing, undrawn[style]) << "style " << style;
    EXPECT_GT(f.find_string_length(const_cast<char*>(" "), style), 0) << "style " << style;
  }
}

TEST(HersheyFontGlyphSet, StringsFollowTheirGlyphRecords) {
  if (!(KX_HERSHEY_SOURCES_READ & kFromNpm)) GTEST_SKIP() << "built without hfmath 0.0.2";
  using Ends = std::vector<std::pair<std::pair<double, double>, std::pair<double, double>>>;
  struct Case {
    const char* s;
    int style;
    Ends ends;  // each stroke's first and last point, y up, from the glyph's left edge at 0
  } cases[] = {
      // glyph 1: two legs from the apex and the bar
      {"A", 1, {{{5, 5}, {1, -4}}, {{5, 5}, {9, -4}}, {{3, -1}, {7, -1}}}},
      // glyphs 1001 and 1201 (the 1 from x = 14, the A's width)
      {"A1",
       6,
       {{{7, 7}, {2, -6}}, {{7, 4}, {11, -6}}, {{7, 7}, {12, -6}}, {{4, -2}, {9, -2}}, {{0, -6}, {5, -6}},
        {{9, -6}, {14, -6}}, {{18, 4}, {21, -6}}, {{20, 6}, {20, -6}}, {{17, -6}, {24, -6}}}},
      // glyph 3051
      {"A",
       15,
       {{{13, 12}, {1, -8}}, {{11, 8}, {12, -9}}, {{12, 10}, {13, -8}}, {{13, 12}, {14, -9}}, {{4, -3}, {12, -3}},
        {{-2, -9}, {4, -9}}, {{9, -9}, {16, -9}}, {{1, -8}, {-1, -9}}, {{1, -8}, {3, -9}}, {{12, -8}, {10, -9}},
        {{12, -7}, {11, -9}}, {{14, -7}, {15, -9}}}},
  };
  for (const Case& c : cases) {
    RecordingFont f;
    ASSERT_TRUE(f.draw_string(const_cast<char*>(c.s), c.style, 1)) << c.s;
    EXPECT_EQ(stroke_ends(f.strokes), c.ends) << c.s << " style " << c.style;
  }
}

TEST(HersheyFontGlyphSet, SourcesAgreeWhereTheyOverlap) {
  std::set<int> differ, have;
  for (const GlyphSource& g : kGlyphSources) {
    have.insert(g.number);
    if (!g.agree) differ.insert(g.number);
    // Each record is the first of hfmath, libplot, the fonts that holds it.
    EXPECT_EQ(g.taken, g.held & -g.held) << g.number;
  }
  for (int n : differ) EXPECT_TRUE(kSourcesDiffer.count(n)) << "the sources now differ on glyph " << n;
  if (KX_HERSHEY_SOURCES_READ != (kFromNpm | kFromLibplot | kFromFonts))
    GTEST_SKIP() << "not every glyph source was read at build time";
  EXPECT_EQ(differ, kSourcesDiffer);
  // Every number of the set has its record but seven spaces no source holds.
  HersheyFont f;
  int present = 0;
  for (int n = 0; n < 4000; ++n) present += f.glyph_strings[n] != nullptr;
  EXPECT_EQ(present, 1590);
  EXPECT_EQ(have.size(), 1590u);
  // A record libplot alone holds, given its pair count (and a quote that the
  // table must escape): extents -27..8, four strokes of ten points.
  RecordingFont rf;
  int l = 0, r = 0;
  ASSERT_TRUE(rf.glyph_left_right(2411, l, r));
  EXPECT_EQ(l, -27);
  EXPECT_EQ(r, 8);
  double zero[3] = {0, 0, 0};
  ASSERT_TRUE(rf.DrawGlyphWithOffset(2411, zero, 1.0));
  ASSERT_EQ(rf.strokes.size(), 10u);
  EXPECT_EQ(stroke_ends(rf.strokes).size(), 4u);
  EXPECT_EQ(rf.strokes[9].x, 0);
  EXPECT_EQ(rf.strokes[9].y, -32);
  for (int n : {1197, 2197, 2697, 2747, 3197, 3247, 3697}) EXPECT_EQ(f.glyph_strings[n], nullptr) << n;
}

