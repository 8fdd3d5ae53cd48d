// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0

#include "printer_font.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <iconv.h>

#include <array>
#include <cstring>
#include <map>
#include <mutex>

#ifndef TARKEL_PRINTER_FONT
// The build can define another path. When the file cannot be opened nothing stops: both faces stay
// null, Available() is false and each glyph comes out as an empty box.
#define TARKEL_PRINTER_FONT "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"
#endif

namespace printer_font {

namespace {

// ESC t n and the names glibc's iconv knows the pages by (Katakana as the
// one-byte half of Shift JIS); an empty name is
// a page this model has no table for (its bytes above 0x7F print the
// substitute).
struct CodePage {
  // The number ESC t takes. The numbers have gaps (6 to 11, 53 to 255), so a page is found by
  // search and not by index.
  int n;
  const char* label;
  // Given to iconv_open and also the key of the table cache, so all pages with an empty name share
  // one table.
  const char* iconv;
};
constexpr CodePage kCodePages[] = {
    {0, "PC437", "IBM437"},        {1, "Katakana", "SJIS"}, {2, "PC850", "IBM850"},
    {3, "PC860", "IBM860"},        {4, "PC863", "IBM863"},       {5, "PC865", "IBM865"},
    {6, "Hiragana", ""},           {11, "PC851", "IBM851"},      {12, "PC853", ""},
    {13, "PC857", "IBM857"},       {14, "PC737", "CP737"},       {15, "ISO 8859-7", "ISO-8859-7"},
    {16, "WPC1252", "CP1252"},     {17, "PC866", "IBM866"},      {18, "PC852", "IBM852"},
    {19, "PC858", "IBM858"},       {20, "Thai 42", ""},          {21, "Thai 11", ""},
    {22, "Thai 13", ""},           {23, "Thai 14", ""},          {24, "Thai 16", ""},
    {25, "Thai 17", ""},           {26, "Thai 18", ""},          {30, "TCVN-3", ""},
    {31, "TCVN-3 capitals", ""},   {32, "PC720", "CP720"},       {33, "WPC775", "CP775"},
    {34, "PC855", "IBM855"},       {35, "PC861", "IBM861"},      {36, "PC862", "IBM862"},
    {37, "PC864", "IBM864"},       {38, "PC869", "IBM869"},      {39, "ISO 8859-2", "ISO-8859-2"},
    {40, "ISO 8859-15", "ISO-8859-15"}, {41, "PC1098", ""},      {42, "PC1118", ""},
    {43, "PC1119", ""},            {44, "PC1125", "CP1125"},     {45, "WPC1250", "CP1250"},
    {46, "WPC1251", "CP1251"},     {47, "WPC1253", "CP1253"},    {48, "WPC1254", "CP1254"},
    {49, "WPC1255", "CP1255"},     {50, "WPC1256", "CP1256"},    {51, "WPC1257", "CP1257"},
    {52, "WPC1258", "CP1258"},     {53, "KZ1048", "PT154"},      {255, "user page", ""},
};

const CodePage* FindPage(int n) {
  for (const CodePage& page : kCodePages)
    if (page.n == n) return &page;
  return nullptr;
}

// ESC R n: the ISO 646 national variant that replaces the twelve
// characters 23 24 40 5B-5E 60 7B-7E of ASCII.
constexpr std::array<const char*, 16> kInternational = {
    "ISO646-US", "ISO646-FR", "ISO646-DE", "ISO646-GB", "ISO646-DK", "ISO646-SE", "ISO646-IT", "ISO646-ES",
    "ISO646-JP", "ISO646-NO", "ISO646-DK", "ISO646-ES2", "ISO646-ES", "ISO646-KR", "ISO646-YU", "ISO646-CN"};
// Runs parallel to kInternational, as the set's number indexes both. Sets 4 and 10 share one table
// under two labels, as do 7 and 12.
constexpr std::array<const char*, 16> kInternationalLabel = {
    "USA", "France", "Germany", "UK", "Denmark I", "Sweden", "Italy", "Spain I", "Japan", "Norway",
    "Denmark II", "Spain II", "Latin America", "Korea", "Slovenia/Croatia", "China"};

// The 256 characters of a character set, by iconv: 0 where it maps none.
std::array<char32_t, 256> Table(const char* name) {
  std::array<char32_t, 256> table{};
  // ASCII goes in first, so that a page with no name, or one that iconv does not know, still has
  // its lower half; the upper half stays 0.
  for (int b = 0; b < 128; b++) table[b] = char32_t(b);
  if (!*name) return table;
  iconv_t cd = iconv_open("UTF-32LE", name);
  if (cd == iconv_t(-1)) return table;
  for (int b = 0; b < 256; b++) {
    char in = char(b);
    unsigned char out[8] = {};
    char *from = &in, *to = reinterpret_cast<char*>(out);
    size_t in_left = 1, out_left = sizeof out;
    // Returns the converter to its initial state, so that nothing left from one byte changes how
    // the next is read.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    // One code point takes 4 of the 8 bytes and leaves 4; any other count, or an error such as a
    // lone lead byte of Shift JIS, gives 0. IBM437's 0x80 comes out as C7 00 00 00, which is
    // U+00C7.
    table[b] = iconv(cd, &from, &in_left, &to, &out_left) == size_t(-1) || out_left != 4
                   ? 0
                   : char32_t(out[0] | out[1] << 8 | out[2] << 16 | uint32_t(out[3]) << 24);
  }
  iconv_close(cd);
  return table;
}

std::mutex tables_mutex;

// The reference outlives the lock: a std::map does not move its entries, and these are neither
// changed nor erased once they are in.
const std::array<char32_t, 256>& CachedTable(const char* name) {
  static std::map<std::string, std::array<char32_t, 256>> tables;
  std::lock_guard<std::mutex> lock(tables_mutex);
  auto found = tables.find(name);
  if (found == tables.end()) found = tables.emplace(name, Table(name)).first;
  return found->second;
}

// The font file at the two sizes: one face each, FreeType's sizes being
// per face.
struct Faces {
  FT_Library library = nullptr;
  FT_Face face[2] = {nullptr, nullptr};
  int baseline[2] = {0, 0};  // row of the baseline in the cell
  int left[2] = {0, 0};      // where the glyph's advance starts in the cell
  Faces() {
    // Both faces are still null here, which Render takes as having no glyphs.
    if (FT_Init_FreeType(&library) != 0) return;
    // Pixel sizes whose advance (0.6 em) fills the cell's width.
    constexpr int kPixels[] = {20, 15};
    for (int f = 0; f < 2; f++) {
      // The size is set only on a face that opened. A null face marks this size as unusable, while
      // the other can still load.
      if (FT_New_Face(library, TARKEL_PRINTER_FONT, 0, &face[f]) != 0 || FT_Set_Pixel_Sizes(face[f], 0, kPixels[f])) {
        face[f] = nullptr;
        continue;
      }
      const FT_Size_Metrics& m = face[f]->size->metrics;
      // FreeType gives these in 64ths of a pixel, with the descender negative below the baseline:
      // -320 becomes a descent of 5.
      const int ascent = int(m.ascender >> 6), descent = int(-m.descender >> 6);
      // Centres ascent plus descent in the cell's height. With a cell 24 high, ascent 18 and
      // descent 4, the baseline is at (24 - 22) / 2 + 18 = 19.
      baseline[f] = (kCellHeight[f] - ascent - descent) / 2 + ascent;
      left[f] = (kCellWidth[f] - int(m.max_advance >> 6)) / 2;
    }
  }
};

// Loaded once, on the first call from any thread. Rendering changes a face's glyph slot, so Render
// relies on the lock that Glyph holds.
Faces& TheFaces() {
  static Faces faces;
  return faces;
}

// A box with a question mark in it, drawn from the font's own '?' when it
// has one.
Bitmap Substitute(Font font, const Bitmap* question) {
  Bitmap cell{kCellWidth[font], kCellHeight[font], std::vector<uint8_t>(size_t(kCellWidth[font]) * kCellHeight[font])};
  const int w = cell.width, h = cell.height;
  // The outermost ring of dots stays blank, so that the boxes of neighbouring cells do not touch.
  for (int y = 1; y < h - 1; y++)
    for (int x = 1; x < w - 1; x++) {
      const bool edge = y == 1 || y == h - 2 || x == 1 || x == w - 2;
      // question must be of the same cell size, since it is read with this cell's width; Render
      // makes it so.
      cell.dots[size_t(y) * w + x] = edge || (question && question->dots[size_t(y) * w + x]);
    }
  return cell;
}

// FreeType's black-and-white bitmap of c, placed on the cell's baseline;
// false when the font has no glyph for c.
bool Render(Font font, char32_t c, Bitmap* cell) {
  Faces& faces = TheFaces();
  FT_Face face = faces.face[font];
  // 0 is what Character returns for a byte without a character, so such bytes end as the
  // substitute.
  if (!face || c == 0) return false;
  const FT_UInt index = FT_Get_Char_Index(face, FT_ULong(c));
  if (index == 0 && c != ' ') return false;
  if (FT_Load_Glyph(face, index, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO | FT_LOAD_MONOCHROME) != 0) return false;
  const FT_Bitmap& bitmap = face->glyph->bitmap;
  *cell = {kCellWidth[font], kCellHeight[font], std::vector<uint8_t>(size_t(kCellWidth[font]) * kCellHeight[font])};
  // bitmap_top counts upwards from the baseline while rows count downwards: baseline 19 and top 15
  // put the first row at 4.
  const int x0 = faces.left[font] + face->glyph->bitmap_left, y0 = faces.baseline[font] - face->glyph->bitmap_top;
  for (unsigned row = 0; row < bitmap.rows; row++)
    for (unsigned col = 0; col < bitmap.width; col++) {
      const int x = x0 + int(col), y = y0 + int(row);
      // Parts of a glyph that reach outside the cell are cut off; without this they would be
      // written outside dots or into another row.
      if (x < 0 || y < 0 || x >= cell->width || y >= cell->height) continue;
      const uint8_t* line = bitmap.buffer + ptrdiff_t(row) * bitmap.pitch;
      // In a mono bitmap the leftmost pixel is the top bit: column 10 is mask 0x20 of byte 1.
      // Otherwise each pixel is a byte, inked from 128.
      if (bitmap.pixel_mode == FT_PIXEL_MODE_MONO ? (line[col / 8] & (0x80 >> (col % 8))) : line[col] >= 128)
        cell->dots[size_t(y) * cell->width + x] = 1;
    }
  return true;
}

}  // namespace

bool Available() { return TheFaces().face[0] != nullptr; }

// Draws each character once per font and keeps it, substitutes included. The lock covers the
// rendering too, because every load overwrites the face's glyph slot. The reference stays valid,
// as entries are never erased.
const Bitmap& Glyph(Font font, char32_t c) {
  static std::mutex mutex;
  static std::map<char32_t, Bitmap> cells[2];
  std::lock_guard<std::mutex> lock(mutex);
  auto found = cells[font].find(c);
  if (found != cells[font].end()) return found->second;
  Bitmap cell;
  if (!Render(font, c, &cell)) {
    Bitmap question;
    cell = Substitute(font, Render(font, '?', &question) ? &question : nullptr);
  }
  return cells[font].emplace(c, std::move(cell)).first->second;
}

char32_t Character(int code_page, int international, unsigned char b) {
  if (b < 0x80) {
    static constexpr unsigned char kNational[] = {0x23, 0x24, 0x40, 0x5B, 0x5C, 0x5D,
                                                  0x5E, 0x60, 0x7B, 0x7C, 0x7D, 0x7E};
    // Set 0 is plain ASCII, and a number out of range falls back to it. In set 2 (Germany) 0x5B
    // becomes U+00C4.
    if (international > 0 && international < int(kInternational.size()) && memchr(kNational, b, sizeof kNational))
      return CachedTable(kInternational[size_t(international)])[b];
    return b;
  }
  // From 0x80 up only the code page counts. An unknown page gives 0, as does one without an iconv
  // name.
  const CodePage* page = FindPage(code_page);
  return page ? CachedTable(page->iconv)[b] : 0;
}

bool KnownCodePage(int n) { return FindPage(n) != nullptr; }

std::string CodePageName(int n) {
  const CodePage* page = FindPage(n);
  return page ? page->label : "unknown page " + std::to_string(n);
}

std::string InternationalName(int r) {
  if (r >= 0 && r < int(kInternationalLabel.size())) return kInternationalLabel[size_t(r)];
  return "unknown set " + std::to_string(r);
}

// Every dot sx wide and sy high.
Bitmap Scaled(const Bitmap& b, int sx, int sy) {
  if (sx == 1 && sy == 1) return b;
  Bitmap out{b.width * sx, b.height * sy, std::vector<uint8_t>(size_t(b.width) * sx * b.height * sy)};
  // Each output dot looks up its source by division: with sx 2, columns 4 and 5 both copy column
  // 2.
  for (int y = 0; y < out.height; y++)
    for (int x = 0; x < out.width; x++) out.dots[size_t(y) * out.width + x] = b.dots[size_t(y / sy) * b.width + x / sx];
  return out;
}

std::string Utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += char(c);
  } else if (c < 0x800) {
    s += char(0xC0 | (c >> 6)), s += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // Three bytes carry 4, 6 and 6 bits: U+20AC becomes E2 82 AC.
    s += char(0xE0 | (c >> 12)), s += char(0x80 | ((c >> 6) & 0x3F)), s += char(0x80 | (c & 0x3F));
  } else {
    s += char(0xF0 | (c >> 18)), s += char(0x80 | ((c >> 12) & 0x3F)), s += char(0x80 | ((c >> 6) & 0x3F)),
        s += char(0x80 | (c & 0x3F));
  }
  return s;
}

}  // namespace printer_font
