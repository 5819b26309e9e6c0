// HersheyFont: the stroke font of the vector graphics library. Glyphs of the
// Hershey occidental set by their published numbers, 19 styles mapping
// printable ASCII to glyphs, named symbols behind an escape pair, and the
// measuring and stroking of glyphs and strings. Stroke points go to the
// virtual HersheyFontMoveTo/HersheyFontDrawTo, which a drawing class
// overrides.
#ifndef KX_GRAPHICSLIB_VECTOR_FONTS_H
#define KX_GRAPHICSLIB_VECTOR_FONTS_H

#include "vecmath.h"

struct tagHERSHEYSYMBOL {
  const char* name;
  int glyph;
};

class HersheyFont {
 public:
  static constexpr int kGlyphCount = 4000;
  static constexpr int kNamedSymbolCount = 167;
  static constexpr int kPunctEntries = 34;
  static constexpr int kStyleCount = 19;

  HersheyFont();
  virtual ~HersheyFont();
  virtual void HersheyFontMoveTo(double* p);
  virtual void HersheyFontDrawTo(double* p);

  void init_vector_fonts();
  bool glyph_left_right(int glyph, int& left, int& right) const;
  bool DrawGlyphWithOffset(int glyph, const double* offset, double scale);
  bool draw_glyph(int glyph, int alignment, double scale);
  bool set_special_escape_pair(int open, int close);
  bool DrawStringInternal(const char* s, int style, bool draw, double* end_x, double start_x);
  double find_string_length(const char* s, int style);
  bool draw_string(const char* s, int style, int alignment);

  // Stroke-table export of a style's glyphs, or of a list of glyphs.
  bool DimHackChar(int glyph, double scale, int* buf, int& index, int& ymin, int& ymax);
  bool DimHack(int style, const char* path);
  bool DimSymbolHack(const int* glyphs, int count, const char* path);

  const char* glyph_strings[kGlyphCount];
  int ascii_map[128];
  int punct_maps[3][kPunctEntries];
  int digit_map[10];
  Vector3 text_cursor;
  int escape_open;
  int escape_close;
  tagHERSHEYSYMBOL named_symbols[kNamedSymbolCount];

 private:
  // Glyph and scale of a printable character in a style (layout steps 2-6);
  // false when the character is passed over.
  bool resolve_char(int c, int style, int& glyph, double& scale) const;
  bool glyph_present(int glyph) const;
  bool write_export(const char* path, int header_id, int rows, const int* row_data,
                    const int* buf, int count, int min_left, int max_right, int height) const;
};

#endif  // KX_GRAPHICSLIB_VECTOR_FONTS_H
