// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// The printer's two character fonts and its code pages.  Font A has cells
// of 12 x 24 dots, font B of 9 x 17; their glyphs come from a monospace
// font file that Debian packages, rendered by FreeType in black and white
// (no grey levels) into the cell.  The code pages of ESC t and the
// international sets of ESC R turn a byte into a character with glibc's
// iconv.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace printer_font {

// A block of dots: width x height, 1 for ink, rows top first (a character
// cell, a barcode, a picture).
struct Bitmap {
  int width = 0, height = 0;
  std::vector<uint8_t> dots;
};

enum Font { kFontA = 0, kFontB = 1 };
inline constexpr int kCellWidth[] = {12, 9};
inline constexpr int kCellHeight[] = {24, 17};

// The glyph of character c in the font, or the printer's substitute (a
// question mark in a box) for a character that the font file lacks or
// c == 0.  Never fails: without the font file every cell is the box.
const Bitmap& Glyph(Font font, char32_t c);
// Whether the font file could be opened.
bool Available();

// The character that byte b prints in code page n of ESC t with the
// international set r of ESC R; 0 when the page does not map b.
char32_t Character(int code_page, int international, unsigned char b);
// Whether ESC t n names a code page that this printer has, and its name.
bool KnownCodePage(int n);
std::string CodePageName(int n);
std::string InternationalName(int r);

// The block with every dot sx wide and sy high.
Bitmap Scaled(const Bitmap& b, int sx, int sy);

// A character as UTF-8, for the events.
std::string Utf8(char32_t c);

}  // namespace printer_font
