# The overlay text's stroke font: the simplex Roman Hershey font that Debian's
# hershey-fonts-data ships, turned into the glyph table KxFont.cpp includes.
# The data stays in its package; only the converted table lands, in the build
# tree. Safe to include more than once and from any directory after Library.
include_guard(GLOBAL)

set(KX_HERSHEY_FONT /usr/share/hershey-fonts/rowmans.jhf CACHE FILEPATH
    "Simplex Roman Hershey font (Debian package hershey-fonts-data)")
if(NOT EXISTS ${KX_HERSHEY_FONT})
  message(FATAL_ERROR "${KX_HERSHEY_FONT} is missing: install hershey-fonts-data (scripts/setup-deps.sh)")
endif()

set(KX_FONT_DIR ${CMAKE_BINARY_DIR}/generated/font)
set(KX_FONT_TABLE ${KX_FONT_DIR}/KxFontGlyphs.inc)
add_custom_command(
  OUTPUT ${KX_FONT_TABLE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KX_FONT_DIR}
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/scripts/hershey_font.py ${KX_HERSHEY_FONT} ${KX_FONT_TABLE}
  DEPENDS ${CMAKE_SOURCE_DIR}/scripts/hershey_font.py ${KX_HERSHEY_FONT}
  COMMENT "Converting the Hershey simplex Roman font for the overlay text"
  VERBATIM)
add_custom_target(kx_font_table DEPENDS ${KX_FONT_TABLE})
add_dependencies(Library kx_font_table)
target_include_directories(Library PRIVATE ${KX_FONT_DIR})
