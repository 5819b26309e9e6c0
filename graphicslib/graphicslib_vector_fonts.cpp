// The Hershey stroke font: glyph records by their published numbers, the
// ASCII maps of the 19 styles, named symbols, and the measuring, stroking and
// stroke-table export of glyphs and strings.
#include "graphicslib_vector_fonts.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "kx_heap.h"

namespace {

// Turns characters and named symbols into glyph numbers and walks the glyph records to draw,
// measure or export them. init_vector_fonts fills the lookup maps and glyph_strings, which the
// other methods depend on; the constructor calls it. For a string, resolve_char picks a glyph and
// scale for each ordinary character, and DrawGlyphWithOffset passes the points to
// HersheyFontMoveTo and HersheyFontDrawTo. Measuring runs the same loop with drawing off, so both
// agree on widths. text_cursor links draws that use alignment 4.
struct GlyphRecord {
  int number;
  const char* record;
};

// Gathered at build time from the published Hershey data (hershey_records.py).
const GlyphRecord kGlyphRecords[] = {
#include "hershey_glyph_records.inc"
};

// Glyph numbers of the occidental set that the font offers.
const int kGlyphRanges[][2] = {
    {1, 50},       {197, 235},   {501, 576},   {583, 583},   {601, 677},   {683, 687},
    {697, 735},    {737, 746},   {750, 768},   {796, 834},   {840, 847},   {850, 857},
    {860, 874},    {899, 909},   {997, 999},   {1001, 1076}, {1101, 1182}, {1184, 1187},
    {1191, 1254},  {1256, 1279}, {1281, 1295}, {1401, 1412}, {2001, 2077}, {2101, 2182},
    {2184, 2187},  {2190, 2279}, {2281, 2295}, {2301, 2312}, {2317, 2332}, {2367, 2382},
    {2401, 2412},  {2501, 2526}, {2551, 2576}, {2601, 2626}, {2651, 2676}, {2697, 2729},
    {2747, 2779},  {2801, 2832}, {2901, 2932}, {3001, 3026}, {3051, 3076}, {3101, 3126},
    {3151, 3176},  {3197, 3229}, {3247, 3279}, {3301, 3326}, {3401, 3429}, {3501, 3526},
    {3601, 3626},  {3697, 3729}, {3801, 3826}, {3901, 3926}};

// Both ends of a range count as inside. 576 is accepted and 577 is not, as it falls between the
// ranges ending at 576 and starting at 583.
bool in_glyph_set(int n) {
  for (const auto& r : kGlyphRanges)
    if (n >= r[0] && n <= r[1]) return true;
  return false;
}

// Codes in a record are characters offset by 'R'.
constexpr int kCoordBias = 82;
// This pair lifts the pen instead of giving a point. Read as coordinates it would be x = 32 - 82 =
// -50, y = 0, so that point cannot occur in a record.
constexpr int kPenUpPair0 = ' ';
constexpr int kPenUpPair1 = 'R';

// One punctuation character with its slot k in punct_maps. map0 holds complete glyph numbers,
// while map1 and map2 hold offsets that are added to a style's letter_base; -1 there sends the
// lookup back to map0.
struct PunctEntry {
  char c;
  int k;
  int map0, map1, map2;
};

// The k values must be unique and stay below kPunctEntries, because init_vector_fonts uses them as
// array indexes. They start at 2, since -1 in ascii_map marks the space.
const PunctEntry kPunct[] = {
    {'\'', 2, 2216, 216, 227}, {'!', 3, 2214, 214, 214}, {'"', 4, 2217, 217, 228},
    {'<', 5, 2227, -1, -1},    {'>', 6, 2228, -1, -1},   {'{', 7, 2225, -1, -1},
    {'}', 8, 2226, -1, -1},    {'[', 9, 2223, -1, -1},   {']', 10, 2224, -1, -1},
    {'(', 11, 2221, 221, 221}, {')', 12, 2222, 222, 222}, {'$', 13, 2274, 219, 219},
    {'%', 14, 2271, -1, -1},   {'^', 15, 2262, -1, -1},  {'&', 16, 2272, 234, 218},
    {'*', 17, 2219, 228, 223}, {'_', 18, 999, -1, -1},   {'+', 19, 2232, 225, 225},
    {'=', 20, 2238, 226, 226}, {'-', 21, 2231, 224, 224}, {'@', 22, 2273, -1, -1},
    {';', 23, 2213, 213, 213}, {':', 24, 2212, 212, 212}, {'.', 25, 2210, 210, 210},
    {',', 26, 2211, 211, 211}, {'/', 27, 2220, 220, 220}, {'#', 28, 2275, 233, -1},
    {'~', 29, 2246, -1, -1},   {'|', 30, 2229, 223, -1}, {'\\', 31, 799, -1, -1},
    {'`', 32, 2249, 230, 216}, {'?', 33, 2215, 215, 215}};

// How one style turns a character into a glyph number: a base plus the character's map value. In
// style 9, 'a' has the value 101 and gives 2000 + 101 = 2101.
struct Style {
  int letter_base;
  // Read only when digit_map is set; otherwise digits are added to letter_base like letters.
  int digit_base;
  // Applies to punctuation taken from map 0, except in style 6; letters, digits and map 1 or 2
  // punctuation keep scale 1.
  double punct_scale;
  // Sends lower case to the capitals. In style 1, 'a' would otherwise give glyph 101, which lies
  // in none of the glyph ranges.
  bool fold_case;
  // Leaves out X, Y and Z in alphabets with fewer letters. In style 4, 'Y' would give 526 + 25 =
  // 551, which is the 'A' of style 5.
  bool skip_xyz;
  // Needed where the letters do not start at the base of the digits. Style 4 takes '7' from 500 +
  // 207 = 707; its letter base would give 733.
  bool digit_map;
  int punct_map;  // 0, 1 or 2
};

// Index 0 unused; styles 1..19.
const Style kStyles[20] = {
    {0, 0, 0, false, false, false, 0},
    {0, 0, 0.45, true, false, false, 1},
    {26, 0, 0.45, true, true, true, 0},
    {500, 500, 1, false, false, false, 1},
    {526, 500, 1, false, true, true, 0},
    {550, 500, 0.7, false, false, true, 0},
    {1000, 1000, 0.7, false, false, false, 0},
    {1026, 1000, 0.7, false, true, true, 0},
    {1050, 1000, 0.7, false, false, true, 0},
    {2000, 2000, 1, false, false, false, 0},
    {2026, 2000, 1, false, true, true, 0},
    {2050, 2000, 1, false, false, true, 0},
    {2500, 2500, 0.9, false, false, false, 2},
    {2550, 2500, 0.9, false, false, false, 2},
    {3000, 3000, 1, false, false, false, 2},
    {3050, 3000, 1, false, false, false, 2},
    {3500, 3500, 1, false, false, false, 2},
    {3300, 3500, 1, false, false, true, 0},
    {3800, 3500, 1, false, false, true, 0},
    {2800, 2000, 1, false, false, true, 0}};

// Style 6 takes its map-0 punctuation from the glyphs 1000 below, at scale 1.
constexpr int kStyleShiftedPunct = 6;
// In style 6, '!' becomes 2214 - 1000 = 1214.
constexpr int kStyleShift = 1000;
// The space advances by the width of the style's E.
constexpr int kSpaceGlyphOffset = 5;
constexpr int kMaxSymbolName = 30;

// The order matters: a name's position selects its glyph through kSymbolRuns, so inserting or
// removing a name shifts the glyphs after it unless the run starts are adjusted too.
const char* const kSymbolNames[HersheyFont::kNamedSymbolCount] = {
    "SIMPLE_DEL", "SIMPLE_SQUIGGLE", "SIMPLE_DEE", "SIMPLE_EPSILON", "SIMPLE_THETA",
    "SIMPLE_PHI", "SIMPLE_SIGMA_SMALL", "SIMPLE_SLASH", "SIMPLE_LPAREN", "SIMPLE_RPAREN",
    "SIMPLE_OR", "SIMPLE_MINUS", "SIMPLE_PLUS", "SIMPLE_EQUALS", "SIMPLE_TIMES", "SIMPLE_STAR",
    "SIMPLE_POINT", "SIMPLE_LQUOTE", "SIMPLE_RQUOTE", "SIMPLE_RARROW", "SIMPLE_HASH",
    "SIMPLE_AMPERSAND", "SIMPLE_SQUARE_STAR", "SIMPLE_PARALLEL", "SIMPLE_NORMAL",
    "SIMPLE_ANGLE", "SIMPLE_THEREFORE", "CARD_SPADE", "CARD_HEART", "CARD_DIAMOND",
    "CARD_CLUB", "LIGATURE_FF", "LIGATURE_FI", "LIGATURE_FL", "LIGATURE_FFI", "LIGATURE_FFL",
    "LIGATURE_I", "EPSILON", "THETA", "PHI", "SIGMA_SMALL", "LIGATURE_ITALIC_FF",
    "LIGATURE_ITALIC_FI", "LIGATURE_ITALIC_FL", "LIGATURE_ITALIC_FFI", "LIGATURE_ITALIC_FFL",
    "LIGATURE_ITALIC_I", "DIGIT_0", "DIGIT_1", "DIGIT_2", "DIGIT_3", "DIGIT_4", "DIGIT_5",
    "DIGIT_6", "DIGIT_7", "DIGIT_8", "DIGIT_9", "PERIOD", "COMMA", "COLON", "SEMICOLON",
    "EXCLAMATION", "QUESTIONMARK", "SINGLE_APOSTROPHE", "DOUBLE_APOSTROPHE", "DEGREE",
    "ASTERIX", "SLASH", "L_PAREN", "R_PAREN", "L_SQUBRA", "R_SQUBRA", "L_CURLYBRA",
    "R_CURLYBRA", "L_TRIBRA", "R_TRIBRA", "VERTLINE", "PARALLEL", "MINUS", "PLUS",
    "PLUS_MINUS", "MINUS_PLUS", "TIMES", "DECIMALPOINT", "DIVIDE", "EQUALS", "NOT_EQUALS",
    "EQUIVALENCE", "LESS_THAN", "GREATER_THAN", "LESS_THAN_OR_EQUAL", "GREATER_THAN_OR_EQUAL",
    "PROPORTIONAL", "APPROXIMATELY", "CARET", "R_PRIME", "L_PRIME", "U_HAT", "R_QUOTE_DOWN",
    "L_QUOTE_UP", "L_QUOTE_DOWN", "R_QUOTE_UP", "SUBSET", "UNION", "SUPERSET", "INTERSECTION",
    "MEMBER_OF", "MEMBER_OF", "R_ARROW", "U_ARROW", "L_ARROW", "D_ARROW", "PARTIAL_D",
    "NABLA", "SQRT", "INTEGRAL", "O_INTEGRAL", "INFINITY", "PERCENT", "AMPERSAND", "AT",
    "DOLLAR", "HASH", "PARAGRAPH_S", "PARAGRAPH_DAGGER", "PARAGRAPH_DOUBLE_DAGGER", "EXISTS",
    "PLANET_SIGN_SUN", "PLANET_SIGN_MERCURY", "PLANET_SIGN_VENUS", "PLANET_SIGN_EARTH",
    "PLANET_SIGN_MARS", "PLANET_SIGN_JUPITER", "PLANET_SIGN_SATURN", "PLANET_SIGN_URANUS",
    "PLANET_SIGN_NEPTUNE", "PLANET_SIGN_PLUTO", "PLANET_SIGN_MOON", "PLANET_SIGN_SHOOTING_STAR",
    "PLANET_SIGN_ASTERIX", "PLANET_SIGN_OMEGA_UP", "PLANET_SIGN_OMEGA_DOWN",
    "BIG_MATH_PRODUCT_PI", "BIG_MATH_SUM_SIGMA", "BIG_MATH_L_PAREN", "BIG_MATH_R_PAREN",
    "BIG_MATH_L_SQUBRA", "BIG_MATH_R_SQUBRA", "BIG_MATH_L_CURLYBRA", "BIG_MATH_R_CURLYBRA",
    "BIG_MATH_L_MOUSTACHE", "BIG_MATH_R_MOUSTACHE", "BIG_MATH_SQRT", "BIG_MATH_INTEGRAL",
    "BIG_MATH_ALEPH", "ZODIAC_ARIES", "ZODIAC_TAURUS", "ZODIAC_GEMINI", "ZODIAC_CANCER",
    "ZODIAC_LEO", "ZODIAC_VIRGO", "ZODIAC_LIBRA", "ZODIAC_SCORPIO", "ZODIAC_SAGITTARIUS",
    "ZODIAC_CAPRICORN", "ZODIAC_AQUARIUS", "ZODIAC_PISCES"};

// The symbols' glyph numbers run consecutively from each run's first name.
const int kSymbolRuns[][2] = {{0, 583},    {1, 677},    {2, 683},    {7, 720},   {23, 737},
                              {31, 1177},  {37, 1184},  {41, 1191},  {47, 1200}, {102, 1256},
                              {107, 1260}, {127, 1281}, {142, 1401}, {154, 2077}, {155, 2301}};

// Number of coordinate pairs in a record: the digits among its first three
// characters, spaces passed over.
int record_pair_count(const char* rec) {
  // " 27" gives 27 and "  9" gives 9. The count includes the extents pair, so a record with count
  // 1 has no points.
  int n = 0;
  for (int i = 0; i < 3 && rec[i]; ++i)
    if (rec[i] >= '0' && rec[i] <= '9') n = n * 10 + (rec[i] - '0');
  return n;
}

// Visits the points of a glyph record after its extents pair: fn(x, y,
// first_of_stroke) in record units (y down).
template <typename Fn>
void walk_record(const char* rec, int n, Fn fn) {
  // Characters 0 to 2 hold the count, 3 and 4 the extents, and the points start at 5, which is 3 +
  // 2 * j for j = 1. The record "  3MWRFRT" has the extents -5 and 5 and one stroke from (0, -12)
  // to (0, 2).
  size_t len = std::strlen(rec);
  // Starts out true so that the first point opens a stroke without a pen-up pair before it.
  bool pen_up = true;
  for (int j = 1; j < n; ++j) {
    size_t at = 3 + 2 * static_cast<size_t>(j);
    if (at + 2 > len) break;  // the record ends before its count says
    int a = static_cast<unsigned char>(rec[at]);
    int b = static_cast<unsigned char>(rec[at + 1]);
    if (a == kPenUpPair0 && b == kPenUpPair1) {
      pen_up = true;
      continue;
    }
    fn(a - kCoordBias, b - kCoordBias, pen_up);
    pen_up = false;
  }
}

// Half away from zero, nudged so that values a hair below .5 stay put.
int round_export(double v) {
  // The cast truncates toward zero, so the added amounts decide the halves: 2.5 becomes 3, while
  // -2.5 becomes -2.9999999999 and then -2.
  return v >= 0.0 ? static_cast<int>(v + 0.500000001) : static_cast<int>(v - 0.4999999999);
}

}  // namespace

HersheyFont::HersheyFont() {
  init_vector_fonts();
  Vector3_Set(text_cursor, 0.0, 0.0, 0.0);
}

HersheyFont::~HersheyFont() = default;

// These two discard their points, so with them a draw call moves text_cursor but puts out no
// lines.
void HersheyFont::HersheyFontMoveTo(double*) {}
void HersheyFont::HersheyFontDrawTo(double*) {}

void HersheyFont::init_vector_fonts() {
  // ascii_map is indexed by character code minus 32. Its sign tells the kinds apart: positive
  // values are letter or digit offsets, negative ones are punctuation slots with the sign turned.
  for (int i = 0; i < 128; ++i) ascii_map[i] = 0;
  ascii_map[0] = -1;  // the space, handled apart
  for (int c = 'A'; c <= 'Z'; ++c) ascii_map[c - 32] = c - 'A' + 1;
  for (int c = 'a'; c <= 'z'; ++c) ascii_map[c - 32] = c - 'a' + 101;
  for (int c = '0'; c <= '9'; ++c) ascii_map[c - 32] = c - '0' + 200;
  for (int m = 0; m < 3; ++m)
    for (int k = 0; k < kPunctEntries; ++k) punct_maps[m][k] = 0;
  for (const PunctEntry& p : kPunct) {
    ascii_map[p.c - 32] = -p.k;
    punct_maps[0][p.k] = p.map0;
    punct_maps[1][p.k] = p.map1;
    punct_maps[2][p.k] = p.map2;
  }
  for (int d = 0; d < 10; ++d) digit_map[d] = 200 + d;

  int run = 0;
  constexpr int kRuns = sizeof(kSymbolRuns) / sizeof(kSymbolRuns[0]);
  // Advances to the last run that starts at or before i, which needs the runs sorted by first
  // index. For i = 9 that is {7, 720}, giving glyph 720 + 2 = 722.
  for (int i = 0; i < kNamedSymbolCount; ++i) {
    while (run + 1 < kRuns && kSymbolRuns[run + 1][0] <= i) ++run;
    named_symbols[i].name = kSymbolNames[i];
    named_symbols[i].glyph = kSymbolRuns[run][1] + (i - kSymbolRuns[run][0]);
  }
  // 0 means no escape pair is set, and DrawStringInternal then treats every character as text.
  escape_open = 0;
  escape_close = 0;

  // All slots are cleared first, so a number without an accepted record stays null and
  // glyph_present reports it as absent.
  for (int i = 0; i < kGlyphCount; ++i) glyph_strings[i] = nullptr;
  for (const GlyphRecord& g : kGlyphRecords)
    if (g.number >= 0 && g.number < kGlyphCount && in_glyph_set(g.number))
      glyph_strings[g.number] = g.record;
}

// Accepts any number, negative ones included, so lookups can pass on a result that has no glyph.
bool HersheyFont::glyph_present(int glyph) const {
  return glyph >= 0 && glyph < kGlyphCount && glyph_strings[glyph] && glyph_strings[glyph][0];
}

// Reads the extents pair, in record units. When it returns false, left and right are not written.
bool HersheyFont::glyph_left_right(int glyph, int& left, int& right) const {
  if (!glyph_present(glyph)) return false;
  const char* rec = glyph_strings[glyph];
  if (std::strlen(rec) < 5) return false;
  left = static_cast<unsigned char>(rec[3]) - kCoordBias;
  right = static_cast<unsigned char>(rec[4]) - kCoordBias;
  return true;
}

bool HersheyFont::DrawGlyphWithOffset(int glyph, const double* offset, double scale) {
  if (!glyph_present(glyph)) return false;
  const char* rec = glyph_strings[glyph];
  int n = record_pair_count(rec);
  if (n <= 0) return false;
  walk_record(rec, n, [&](int x, int y, bool first) {
    // Records count y downward, so y is negated to make the glyph stand upright. The offset is
    // added after scaling and is therefore in output units.
    Vector3 p = {x * scale + offset[0], -y * scale + offset[1], offset[2]};
    if (first)
      HersheyFontMoveTo(p);
    else
      HersheyFontDrawTo(p);
  });
  return true;
}

// Alignment 1 puts the left edge at x = 0, 2 keeps the glyph's own origin, 3 puts the right edge
// at 0 and 4 continues at text_cursor. With left -5, right 5, scale 2 and the cursor at 30,
// alignment 4 draws at offset 40 and moves the cursor to 50.
bool HersheyFont::draw_glyph(int glyph, int alignment, double scale) {
  int left, right;
  if (alignment < 1 || alignment > 4) return false;
  if (!glyph_left_right(glyph, left, right)) return false;
  Vector3 offset = {0.0, 0.0, 0.0};
  switch (alignment) {
    case 1: offset[0] = -left * scale; break;
    case 2: break;
    case 3: offset[0] = -right * scale; break;
    case 4: offset[0] = text_cursor[0] - left * scale; break;
  }
  if (!DrawGlyphWithOffset(glyph, offset, scale)) return false;
  // Advances only after a successful draw, so a missing glyph leaves no gap.
  if (alignment == 4) text_cursor[0] += (right - left) * scale;
  return true;
}

bool HersheyFont::set_special_escape_pair(int open, int close) {
  // Both characters must be printable and not a space. They are checked before either is stored,
  // so a bad pair leaves the old one in force.
  if (open < 33 || open > 126 || close < 33 || close > 126) return false;
  escape_open = open;
  escape_close = close;
  return true;
}

// Expects a style already checked to lie in 1 to 19. The number it returns may have no glyph, so
// callers have to test for that. On false, glyph and scale are not to be used; the space also ends
// here, because callers give it a width of their own.
bool HersheyFont::resolve_char(int c, int style, int& glyph, double& scale) const {
  const Style& st = kStyles[style];
  // Folding comes before the lookups so that they see only capitals in these styles.
  if (st.fold_case && c >= 'a' && c <= 'z') c = c - 'a' + 'A';
  if (c < 32 || c > 126 || c == ' ') return false;
  if (st.skip_xyz && (c == 'X' || c == 'Y' || c == 'Z' || c == 'x' || c == 'y' || c == 'z'))
    return false;
  scale = 1.0;
  if (st.digit_map && c >= '0' && c <= '9') {
    glyph = st.digit_base + digit_map[c - '0'];
    return true;
  }
  int m = ascii_map[c - 32];
  if (m >= 0) {
    glyph = st.letter_base + m;
    return true;
  }
  int k = -m;
  // The style's own punctuation comes first. In style 3, '!' gives 500 + 214 = 714; in style 1,
  // '<' has -1 in map 1 and falls through to glyph 2227 at scale 0.45.
  if (st.punct_map == 1 || st.punct_map == 2) {
    int v = punct_maps[st.punct_map][k];
    if (v >= 0) {
      glyph = st.letter_base + v;
      return true;
    }
  }
  if (style == kStyleShiftedPunct) {
    glyph = punct_maps[0][k] - kStyleShift;
    return true;
  }
  glyph = punct_maps[0][k];
  scale = st.punct_scale;
  return true;
}

// One loop serves measuring and drawing. Characters without a glyph are skipped and take no width.
// A null string or a style out of range returns false before anything changes.
bool HersheyFont::DrawStringInternal(const char* s, int style, bool draw, double* end_x,
                                     double start_x) {
  if (!s || style < 1 || style > kStyleCount) return false;
  const Style& st = kStyles[style];
  double cursor = start_x;
  // Places a present glyph at the cursor and advances past it.
  auto place = [&](int glyph, double scale) {
    int left, right;
    if (!glyph_left_right(glyph, left, right)) return;
    // Shifts the glyph so that its left extent, not its origin, lands on the cursor; the net
    // advance is (right - left) * scale.
    double x = cursor - left * scale;
    if (draw) {
      Vector3 offset = {x, 0.0, 0.0};
      DrawGlyphWithOffset(glyph, offset, scale);
    }
    cursor = x + right * scale;
  };

  size_t i = 0;
  while (s[i]) {
    int c = static_cast<unsigned char>(s[i]);
    if (escape_open != 0 && c == escape_open) {
      if (static_cast<unsigned char>(s[i + 1]) == escape_open) {
        ++i;  // a doubled opener stands for the character itself
      } else {
        // Room for 31 collected characters and the terminating zero.
        char name[kMaxSymbolName + 2];
        int len = 0;
        size_t j = i + 1;
        bool ended = false, closed = false;
        for (;;) {
          int ch = static_cast<unsigned char>(s[j]);
          if (ch == 0) {
            ended = true;
            break;
          }
          if (ch == escape_close) {
            closed = true;
            ++j;
            break;
          }
          if (len == kMaxSymbolName + 1) {
            ++j;  // 31 collected: drop them and the character after
            break;
          }
          // Upper case is forced because the table names are upper case, so a name can be typed in
          // either case.
          name[len++] = static_cast<char>(std::toupper(ch));
          ++j;
        }
        // A name still open at the end of the string is dropped, and what was placed before it
        // stays.
        if (ended) break;
        if (closed) {
          name[len] = 0;
          // The first matching name wins, and an unknown name places nothing. Symbols are drawn at
          // scale 1 in any style.
          for (int e = 0; e < kNamedSymbolCount; ++e) {
            if (std::strcmp(named_symbols[e].name, name) == 0) {
              if (glyph_present(named_symbols[e].glyph)) place(named_symbols[e].glyph, 1.0);
              break;
            }
          }
        }
        // Continues behind the closer or, for an overlong name, behind the dropped characters,
        // with the rest read as ordinary text.
        i = j;
        continue;
      }
    }
    ++i;
    if (c == ' ') {
      int left, right;
      if (glyph_left_right(st.letter_base + kSpaceGlyphOffset, left, right))
        cursor += right - left;
      continue;
    }
    int glyph;
    double scale;
    if (!resolve_char(c, style, glyph, scale)) continue;
    place(glyph, scale);
  }
  if (end_x) *end_x = cursor;
  // Leaves the cursor at the end of the text so that alignment 4 can continue there. Measuring
  // must not touch it.
  if (draw) Vector3_Set(text_cursor, cursor, 0.0, 0.0);
  return true;
}

// Measuring from 0 makes the end position equal to the width. Bad input gives 0, the same as an
// empty string.
double HersheyFont::find_string_length(const char* s, int style) {
  double end = 0.0;
  if (!DrawStringInternal(s, style, false, &end, 0.0)) return 0.0;
  return end;
}

bool HersheyFont::draw_string(const char* s, int style, int alignment) {
  double start;
  // Centred and right-aligned text has to be measured before it is drawn: a width of 40 starts at
  // -20 or -40.
  switch (alignment) {
    case 1: start = 0.0; break;
    case 2: start = -find_string_length(s, style) / 2.0; break;
    case 3: start = -find_string_length(s, style); break;
    case 4: start = text_cursor[0]; break;
    default: return false;
  }
  return DrawStringInternal(s, style, true, nullptr, start);
}

// ---------------------------------------------------------------- export

bool HersheyFont::DimHackChar(int glyph, double scale, int* buf, int& index, int& ymin,
                              int& ymax) {
  // Appends the glyph to buf as x, y pairs and moves index past them. The caller must have
  // reserved the space that export_room computes, as there is no bounds check here.
  if (!glyph_present(glyph)) return false;
  const char* rec = glyph_strings[glyph];
  int n = record_pair_count(rec);
  if (n <= 0) return false;
  ymin = 1000000;
  ymax = -1000000;
  walk_record(rec, n, [&](int x, int y, bool first) {
    if (first) {
      // The pair -100, 0 marks a new stroke. Record characters give x values no lower than 1 - 82
      // = -81, so at scales up to 1 no point is mistaken for it.
      buf[index++] = -100;
      buf[index++] = 0;
    }
    double yv = -y * scale;
    buf[index++] = round_export(x * scale);
    buf[index++] = round_export(yv);
    // The bounds round outward and so enclose the exact height: y = -12 at scale 0.45 gives 5.4,
    // stored as 5 with bounds 5 and 6.
    int lo = static_cast<int>(std::floor(yv)), hi = static_cast<int>(std::ceil(yv));
    if (lo < ymin) ymin = lo;
    if (hi > ymax) ymax = hi;
  });
  return true;
}

namespace {

// Covers the codes 32 to 127. resolve_char refuses the last one, so its row stays zero.
constexpr int kExportSlots = 96;
constexpr int kExportBufferInts = 12000;
constexpr int kMaxExportSymbols = 196;
constexpr int kHexPerLine = 36;
constexpr int kSymbolHeaderId = 9999;

// Ints a glyph can add to the export buffer: a point and a pen-up pair for
// every pair of its record at most.
long long export_room(const char* rec) { return rec ? 4LL * record_pair_count(rec) + 4 : 4; }

int* alloc_export_buffer(long long need) {
  // Allocates at least 12000 ints, cleared to zero. The caller owns the buffer and returns it with
  // kx_free.
  if (need < kExportBufferInts) need = kExportBufferInts;
  size_t bytes = static_cast<size_t>(need) * sizeof(int);
  int* buf = static_cast<int*>(kx_malloc(bytes, __FILE__, __LINE__));
  if (buf) std::memset(buf, 0, bytes);
  return buf;
}

}  // namespace

// Writes a header, one line of five numbers for each row, the number of ints and then the ints as
// hex. A row holds the start index in buf, left, right, ymin and ymax.
bool HersheyFont::write_export(const char* path, int header_id, int rows, const int* row_data,
                               const int* buf, int count, int min_left, int max_right,
                               int height) const {
  FILE* f = std::fopen(path, "w+");
  if (!f) return false;
  std::fprintf(f, "Font file: %s\n", path);
  std::fprintf(f, "%5d %3d %3d %3d %5d %5d %5d %5d %5d\n", header_id, 0, 0, rows, min_left,
               max_right, 0, height, height + 1);
  for (int r = 0; r < rows; ++r) {
    const int* d = row_data + 5 * r;
    std::fprintf(f, "%8d %5d %5d %5d %5d\n", d[0], d[1], d[2], d[3], d[4]);
  }
  std::fprintf(f, "%8d\n", count);
  // Rounds up: 36 values take one line and 37 take two. With count 0 the division gives 0, so one
  // empty line is written.
  int lines = (count - 1) / kHexPerLine + 1;
  for (int l = 0; l < lines; ++l) {
    for (int i = l * kHexPerLine; i < (l + 1) * kHexPerLine && i < count; ++i)
      std::fprintf(f, "%02X", static_cast<unsigned>(buf[i]) & 0xFFu);
    std::fputc('\n', f);
  }
  // Buffered output may reach the disk only at this point, so the result of fclose decides whether
  // the export succeeded.
  return std::fclose(f) == 0;
}

bool HersheyFont::DimHack(int style, const char* path) {
  if (style < 1 || style > kStyleCount || !path) return false;
  const Style& st = kStyles[style];
  int glyphs[kExportSlots];
  double scales[kExportSlots];
  bool have[kExportSlots];
  long long need = 0;
  // This pass resolves each character and adds up the space, so the buffer has its full size
  // before the second pass writes to it. The 4 covers what a space adds: a stroke mark and one
  // point.
  for (int i = 0; i < kExportSlots; ++i) {
    int c = 32 + i;
    have[i] = c != ' ' && resolve_char(c, style, glyphs[i], scales[i]) && glyph_present(glyphs[i]);
    need += have[i] ? export_room(glyph_strings[glyphs[i]]) : 4;
  }
  int* buf = alloc_export_buffer(need);
  if (!buf) return false;

  // Starts out zeroed, so a character without a glyph keeps an all-zero row and the others stay at
  // code minus 32.
  int rows[kExportSlots * 5] = {};
  int index = 0;
  int min_left = 1000000, max_right = -1000000, height = 0;
  for (int i = 0; i < kExportSlots; ++i) {
    int c = 32 + i;
    std::printf("idx=%d, icp=%d(%c)\n", i, c, c);
    int* row = rows + 5 * i;
    if (c == ' ') {
      int left = 0, right = 0;
      if (glyph_left_right(st.letter_base + kSpaceGlyphOffset, left, right)) {
        row[0] = index;
        row[1] = left;
        row[2] = right;
        // A space has nothing to draw, so it is stored as a single point whose x is the advance
        // width.
        buf[index++] = -100;
        buf[index++] = 0;
        buf[index++] = right - left;
        buf[index++] = 0;
      }
      continue;
    }
    if (!have[i]) continue;
    int start = index, ymin, ymax, left, right;
    if (!glyph_left_right(glyphs[i], left, right)) continue;
    if (!DimHackChar(glyphs[i], scales[i], buf, index, ymin, ymax)) continue;
    row[0] = start;
    row[1] = left;
    row[2] = right;
    row[3] = ymin;
    row[4] = ymax;
    // The overall extents and height collect only drawn glyphs; the space leaves this loop
    // earlier.
    if (left < min_left) min_left = left;
    if (right > max_right) max_right = right;
    if (ymax - ymin > height) height = ymax - ymin;
  }
  std::fflush(stdout);
  bool ok = write_export(path, style, kExportSlots, rows, buf, index, min_left, max_right, height);
  kx_free(buf, __FILE__, __LINE__);
  return ok;
}

// Exports a chosen list of glyphs at scale 1, with 9999 in the header where DimHack puts the
// style. The limit on count is also the size of the rows array.
bool HersheyFont::DimSymbolHack(const int* glyphs, int count, const char* path) {
  if (!glyphs || !path || count <= 0 || count > kMaxExportSymbols) return false;
  long long need = 0;
  for (int i = 0; i < count; ++i)
    need += glyph_present(glyphs[i]) ? export_room(glyph_strings[glyphs[i]]) : 0;
  int* buf = alloc_export_buffer(need);
  if (!buf) return false;
  int rows[kMaxExportSymbols * 5] = {};
  int index = 0;
  int min_left = 1000000, max_right = -1000000, height = 0;
  for (int i = 0; i < count; ++i) {
    int start = index, ymin, ymax, left, right;
    // A glyph that is absent leaves its row at zero, so row i still belongs to glyphs[i].
    if (!glyph_left_right(glyphs[i], left, right)) continue;
    if (!DimHackChar(glyphs[i], 1.0, buf, index, ymin, ymax)) continue;
    int* row = rows + 5 * i;
    row[0] = start;
    row[1] = left;
    row[2] = right;
    row[3] = ymin;
    row[4] = ymax;
    if (left < min_left) min_left = left;
    if (right > max_right) max_right = right;
    if (ymax - ymin > height) height = ymax - ymin;
  }
  bool ok = write_export(path, kSymbolHeaderId, count, rows, buf, index, min_left, max_right,
                         height);
  kx_free(buf, __FILE__, __LINE__);
  return ok;
}
