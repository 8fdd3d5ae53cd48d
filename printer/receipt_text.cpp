// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// Text on the printer model: characters of font A or B in the line
// buffer, with their sizes and styles, tabs and positions, printed by LF
// and the other print commands, or when the next character no longer fits
// the print area.

#include <algorithm>

#include "receipt_format.h"
#include "receipt_printer.h"

using receipt_format::Format;
using printer_font::Bitmap;

namespace {

// Each dot one dot wider to the right: bold, and double-strike, which on
// a thermal head looks the same.
void Embolden(Bitmap& cell) {
  for (int y = 0; y < cell.height; y++) {
    uint8_t* row = &cell.dots[size_t(y) * cell.width];
    for (int x = cell.width - 1; x > 0; x--) row[x] |= row[x - 1];
  }
}

// Turned 90 degrees clockwise.
Bitmap Rotated(const Bitmap& cell) {
  Bitmap turned{cell.height, cell.width, std::vector<uint8_t>(cell.dots.size())};
  for (int y = 0; y < cell.height; y++)
    for (int x = 0; x < cell.width; x++)
      turned.dots[size_t(x) * turned.width + (cell.height - 1 - y)] = cell.dots[size_t(y) * cell.width + x];
  return turned;
}

}  // namespace

size_t ReceiptPrinter::Text(std::string_view s, size_t pos) {
  for (; pos < s.size() && static_cast<unsigned char>(s[pos]) >= 0x20; pos++)
    AddCharacter(pos, static_cast<unsigned char>(s[pos]));
  return pos;
}

// A character into the line buffer in the style of the moment: its cell
// times its size, then the ESC SP spacing, underlined or reversed across
// both.
void ReceiptPrinter::AddCharacter(size_t offset, unsigned char byte) {
  const char32_t c = printer_font::Character(code_page_, international_, byte);
  Bitmap cell = printer_font::Glyph(printer_font::Font(style_.font), c);
  if (style_.bold || style_.double_strike) Embolden(cell);
  if (style_.rotated) cell = Rotated(cell);
  cell = printer_font::Scaled(cell, style_.width, style_.height);
  if (char_spacing_ > 0) {
    const int width = cell.width + char_spacing_;
    Bitmap spaced{width, cell.height, std::vector<uint8_t>(size_t(width) * cell.height)};
    for (int y = 0; y < cell.height; y++)
      std::copy_n(&cell.dots[size_t(y) * cell.width], cell.width, &spaced.dots[size_t(y) * spaced.width]);
    cell = std::move(spaced);
  }
  if (style_.underline && !style_.rotated && !style_.reverse)
    std::fill(cell.dots.end() - ptrdiff_t(style_.underline) * cell.width, cell.dots.end(), 1);
  if (style_.reverse)
    for (uint8_t& dot : cell.dots) dot = !dot;
  AddToLine(offset, std::move(cell));
  if (line_text_.empty() || !(line_text_.back().style == style_)) line_text_.push_back({style_, ""});
  line_text_.back().text += c ? printer_font::Utf8(c) : "\xEF\xBF\xBD";
}

// What no longer fits the print area goes on the next line: the printer
// prints the line that is full and feeds one line.
void ReceiptPrinter::AddToLine(size_t offset, Bitmap dots) {
  if (line_x_ > 0 && line_x_ + dots.width > AreaWidth()) PrintAndFeed(offset, LineSpacing(), "line full, fed");
  if (line_.empty()) line_offset_ = base_ + offset;
  const int width = dots.width;
  line_.push_back({line_x_, std::move(dots)});
  line_x_ += width;
  line_end_ = std::max(line_end_, line_x_);
}

// HT: to the next tab stop, in characters of the width of the moment
// (default every 8); past the last one it does nothing.
void ReceiptPrinter::Tab() {
  const int cell = printer_font::kCellWidth[style_.font] * style_.width + char_spacing_;
  auto go = [&](int stop) {
    const int x = stop * cell;
    if (x <= line_x_) return false;
    if (x > AreaWidth()) return true;
    MoveInLine(x);
    if (!line_text_.empty()) line_text_.back().text += ' ';  // for the event: the gap as one space
    return true;
  };
  if (tabs_cleared_) return;
  if (tabs_.empty()) {
    for (int stop = 8; stop <= 32 * 8; stop += 8)
      if (go(stop)) return;
    return;
  }
  for (int stop : tabs_)
    if (go(stop)) return;
}

// ESC D n1 .. nk NUL: ascending stops, at most 32; none clears them.
void ReceiptPrinter::SetTabs(std::string_view stops) {
  tabs_.clear();
  tabs_cleared_ = stops.empty();
  for (unsigned char n : stops) {
    if (!tabs_.empty() && n <= tabs_.back()) break;
    tabs_.push_back(n);
  }
}

// ESC $ and ESC \: a position within the print area; outside it, ignored.
void ReceiptPrinter::MoveInLine(long x) {
  if (x < 0 || x > AreaWidth()) return;
  line_x_ = int(x);
  line_end_ = std::max(line_end_, line_x_);
}

int ReceiptPrinter::Aligned(int width) const {
  int x = AreaLeft();
  if (width < AreaWidth()) x += align_ == 1 ? (AreaWidth() - width) / 2 : align_ == 2 ? AreaWidth() - width : 0;
  return std::clamp(x, 0, std::max(0, kDots - width));
}

std::string ReceiptPrinter::Described(const Style& style) const {
  std::string text = Format("font %c, %dx%d", style.font ? 'B' : 'A', style.width, style.height);
  if (style.bold) text += ", bold";
  if (style.double_strike) text += ", double-strike";
  if (style.underline) text += Format(", underline %d dot%s", style.underline, style.underline > 1 ? "s" : "");
  if (style.reverse) text += ", reverse";
  if (style.rotated) text += ", rotated 90 degrees";
  return text;
}

// The line's pieces stand on its bottom; the line is placed in the print
// area as ESC a says.
int ReceiptPrinter::PrintLine() {
  if (line_.empty()) {
    line_x_ = line_end_ = 0;
    return 0;
  }
  int height = 0;
  for (const LinePiece& piece : line_) height = std::max(height, piece.dots.height);
  const int left = Aligned(line_end_);
  if (upside_down_) {
    // Turned as one: the line's bottom becomes its top.
    Bitmap strip{kDots, height, std::vector<uint8_t>(size_t(kDots) * height)};
    for (const LinePiece& piece : line_) {
      const int top = height - piece.dots.height;
      for (int y = 0; y < piece.dots.height; y++)
        for (int x = 0; x < piece.dots.width && left + piece.x + x < kDots; x++)
          strip.dots[size_t(top + y) * kDots + left + piece.x + x] |= piece.dots.dots[size_t(y) * piece.dots.width + x];
    }
    Draw(strip, 0, y_);
  } else {
    for (const LinePiece& piece : line_) Draw(piece.dots, left + piece.x, y_ + height - piece.dots.height);
  }
  if (!line_text_.empty()) {
    std::string text;
    for (const LineText& run : line_text_)
      text += (text.empty() ? "" : "; ") + ("text '" + run.text + "', ") + Described(run.style);
    if (align_ == 1) text += ", centred";
    if (align_ == 2) text += ", right-aligned";
    if (upside_down_) text += ", upside down";
    AddEvent(line_offset_, text, false);
  }
  line_.clear();
  line_text_.clear();
  line_x_ = line_end_ = 0;
  return height;
}

void ReceiptPrinter::PrintAndFeed(size_t offset, long dots, const char* what) {
  const long feed = std::max<long>(PrintLine(), dots);
  if (what) Feed(offset, feed, what);
  else y_ = int(std::min<long>(y_ + feed, kMaxLength + 1L));
}
