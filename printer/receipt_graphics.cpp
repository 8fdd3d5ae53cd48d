// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// Pictures, barcodes and 2D codes on the printer model: column images in
// the line buffer (ESC *), stored graphics (GS ( L, GS 8 L), downloaded
// and NV images (GS *, FS q) and the codes that the printer draws itself
// (GS k, GS ( k), each printed as a block where ESC a places it.

#include <algorithm>

#include "printer_codes.h"
#include "receipt_format.h"
#include "receipt_printer.h"

using printer_font::Bitmap;
using receipt_format::Format;

namespace {

// At most so many bytes of a code's data in its event.
std::string Quoted(std::string_view data) {
  std::string text(data.substr(0, 60));
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return "'" + text + (data.size() > 60 ? "...'" : "'");
}

// The scale of GS / m, FS p n m: 0 normal, 1 double width, 2 double
// height, 3 both (or 48 to 51).
Bitmap ScaledByMode(const Bitmap& image, int mode) {
  mode = mode >= 48 ? mode - 48 : mode;
  return printer_font::Scaled(image, mode & 1 ? 2 : 1, mode & 2 ? 2 : 1);
}

}  // namespace

// Drawn upside down, the block is turned about the middle of the paper;
// what the upside-down block of raster images held before it is turned
// first, so that it never turns this block a second time.
void ReceiptPrinter::Draw(const Bitmap& dots, int x, int y) {
  if (upside_down_) EndUpsideDownBlock(y);
  const size_t rows_needed = size_t(y + dots.height) * kDots;
  if (paper_.size() < rows_needed) paper_.resize(std::max(paper_.size() * 2, rows_needed), 0);
  // The columns that fall on the paper.
  const int from = std::max(0, -x), to = std::min(dots.width, kDots - x);
  uint8_t inked = 0;
  for (int row = 0; row < dots.height && from < to; row++) {
    const uint8_t* src = &dots.dots[size_t(row) * dots.width];
    if (!upside_down_) {
      uint8_t* dst = &paper_[size_t(y + row) * kDots + x];
      for (int col = from; col < to; col++) dst[col] |= uint8_t(-src[col]), inked |= src[col];
    } else {
      uint8_t* dst = &paper_[size_t(y + dots.height - 1 - row) * kDots];
      for (int col = from; col < to; col++) dst[kDots - 1 - (x + col)] |= uint8_t(-src[col]), inked |= src[col];
    }
  }
  if (inked) paper_rows_ = std::max(paper_rows_, y + dots.height);
  if (upside_down_) upside_down_from_ = y + dots.height;
}

void ReceiptPrinter::PrintBlock(size_t offset, const Bitmap& block, const std::string& what) {
  if (!line_.empty()) PrintAndFeed(offset, 0, nullptr);
  if (y_ + block.height > kMaxLength) {
    Fail(offset, what + Format(": it would run past %.1f m of paper", kMaxLength / double(kDpi) * 0.0254));
    return;
  }
  Draw(block, Aligned(block.width), y_);
  y_ += block.height;
  Note(offset, what + (align_ == 1 ? ", centred" : align_ == 2 ? ", right-aligned" : ""));
}

Bitmap ReceiptPrinter::Columns(const unsigned char* data, int columns, int bytes_per_column) {
  Bitmap image{columns, bytes_per_column * 8, std::vector<uint8_t>(size_t(columns) * bytes_per_column * 8)};
  for (int x = 0; x < columns; x++)
    for (int k = 0; k < bytes_per_column; k++) {
      const unsigned char byte = data[size_t(x) * bytes_per_column + k];
      for (int bit = 0; bit < 8; bit++)
        if (byte & (0x80 >> bit)) image.dots[size_t(k * 8 + bit) * columns + x] = 1;
    }
  return image;
}

// ESC * m nL nH d: a band of columns in the line buffer, 8 dots high (m 0,
// 1) or 24 (m 32, 33); m 0 and 32 print each column twice.
void ReceiptPrinter::ColumnImage(size_t pos, std::string_view command) {
  const auto* data = reinterpret_cast<const unsigned char*>(command.data());
  const int m = data[2], columns = data[3] + 256 * data[4];
  if (m != 0 && m != 1 && m != 32 && m != 33) {
    Note(pos, Format("ESC * with unknown mode %d, skipped", m));
    return;
  }
  const int bytes = m >= 32 ? 3 : 1;
  const bool wide = m == 0 || m == 32;
  Bitmap band = printer_font::Scaled(Columns(data + 5, columns, bytes), wide ? 2 : 1, 1);
  Note(pos, Format("column image, %d-dot %s density, %d x %d dots", bytes * 8, wide ? "single" : "double",
                   band.width, band.height));
  AddToLine(pos, std::move(band));
}

// GS ( L and GS 8 L: m fn and its parameters from data on.  fn 112 stores
// a raster graphic (fn 113 one in columns), fn 50 (or 2) prints it.
void ReceiptPrinter::Graphics(size_t pos, std::string_view command, size_t data) {
  const auto* p = reinterpret_cast<const unsigned char*>(command.data()) + data;
  const size_t count = command.size() - data;
  const int fn = count >= 2 ? p[1] : -1;
  if (fn == 50 || fn == 2) {
    if (graphic_.dots.empty()) Note(pos, "GS ( L: no graphic stored, nothing printed");
    else PrintStored(pos, graphic_, (graphic_scale_x_ == 2 ? 1 : 0) | (graphic_scale_y_ == 2 ? 2 : 0), "graphic");
    return;
  }
  if (fn != 112 && fn != 113) {
    Note(pos, Format("GS ( L function %d (%zu bytes): not modelled, skipped", fn, command.size()));
    return;
  }
  if (count < 10) {
    Note(pos, Format("GS ( L function %d with %zu bytes is too short, skipped", fn, count));
    return;
  }
  const int width = p[6] + 256 * p[7], height = p[8] + 256 * p[9];
  const size_t needed = fn == 112 ? size_t((width + 7) / 8) * height : size_t(width) * ((height + 7) / 8);
  if (count - 10 < needed || width == 0 || height == 0) {
    Note(pos, Format("GS ( L graphic of %d x %d dots brings %zu of its %zu bytes, skipped", width, height,
                     count - 10, needed));
    return;
  }
  if (p[5] != 49) {
    Note(pos, Format("GS ( L graphic in colour %d: this printer prints colour 1 only, skipped", p[5]));
    return;
  }
  if (fn == 113) {
    graphic_ = Columns(p + 10, width, (height + 7) / 8);
    graphic_.height = height;
    graphic_.dots.resize(size_t(width) * height);
  } else {
    graphic_ = {width, height, std::vector<uint8_t>(size_t(width) * height)};
    const int row_bytes = (width + 7) / 8;
    for (int y = 0; y < height; y++)
      for (int x = 0; x < width; x++)
        graphic_.dots[size_t(y) * width + x] = (p[10 + size_t(y) * row_bytes + x / 8] >> (7 - x % 8)) & 1;
  }
  graphic_scale_x_ = p[3] == 2 ? 2 : 1;
  graphic_scale_y_ = p[4] == 2 ? 2 : 1;
  Note(pos, Format("graphic of %d x %d dots stored", width, height));
}

// GS * x y d: a downloaded image of x * 8 columns of y bytes.
void ReceiptPrinter::DownloadedImage(size_t pos, std::string_view command) {
  const auto* p = reinterpret_cast<const unsigned char*>(command.data());
  if (p[2] == 0 || p[3] == 0) {
    Note(pos, "GS * of no dots, skipped");
    return;
  }
  downloaded_ = Columns(p + 4, p[2] * 8, p[3]);
  Note(pos, Format("downloaded image of %d x %d dots stored", downloaded_.width, downloaded_.height));
}

// FS q n [xL xH yL yH d]...: NV images 1 to n, each (x * 8) x (y * 8)
// dots in columns; they replace those stored before.
void ReceiptPrinter::NvImages(size_t pos, std::string_view command) {
  const auto* p = reinterpret_cast<const unsigned char*>(command.data());
  nv_images_.clear();
  size_t at = 3;
  for (int image = 0; image < p[2]; image++) {
    const int x = p[at] + 256 * p[at + 1], y = p[at + 2] + 256 * p[at + 3];
    nv_images_.push_back(x && y ? Columns(p + at + 4, x * 8, y) : Bitmap());
    at += 4 + size_t(x) * y * 8;
  }
  Note(pos, Format("%d NV image%s stored", p[2], p[2] == 1 ? "" : "s"));
}

void ReceiptPrinter::PrintStored(size_t pos, const Bitmap& image, int mode, const std::string& what) {
  const Bitmap scaled = ScaledByMode(image, mode);
  if (scaled.width > AreaWidth()) {
    Note(pos, Format("%s of %d dots is wider than the print area of %d: not printed", what.c_str(), scaled.width,
                     AreaWidth()));
    return;
  }
  PrintBlock(pos, scaled, Format("%s, %d x %d dots", what.c_str(), scaled.width, scaled.height));
}

// The human-readable text under or over a barcode, in the font of GS f.
Bitmap ReceiptPrinter::HriLine(const std::string& text) const {
  const int w = printer_font::kCellWidth[hri_font_], h = printer_font::kCellHeight[hri_font_];
  Bitmap line{w * int(text.size()), h, std::vector<uint8_t>(size_t(w) * text.size() * h)};
  for (size_t i = 0; i < text.size(); i++) {
    const Bitmap& glyph = printer_font::Glyph(printer_font::Font(hri_font_), static_cast<unsigned char>(text[i]));
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) line.dots[size_t(y) * line.width + i * w + x] = glyph.dots[size_t(y) * w + x];
  }
  return line;
}

// GS k: the barcode at the module width of GS w and the height of GS h,
// its text above or below as GS H says.  One wider than the print area is
// not printed.
void ReceiptPrinter::Barcode(size_t pos, std::string_view command) {
  const int m = static_cast<unsigned char>(command[2]);
  const std::string_view data = m < 65 ? command.substr(3, command.size() - 4) : command.substr(4);
  const std::string name = printer_codes::BarcodeName(m);
  if (name.empty()) {
    Note(pos, Format("GS k with unknown barcode system %d, skipped", m));
    return;
  }
  const printer_codes::Symbol symbol = printer_codes::Barcode(m, data);
  if (!symbol.error.empty()) {
    Note(pos, name + " " + Quoted(data) + " not printed: " + symbol.error);
    return;
  }
  const Bitmap above = hri_ & 1 ? HriLine(symbol.text) : Bitmap(), below = hri_ & 2 ? HriLine(symbol.text) : Bitmap();
  const int bars = symbol.width * bar_module_;
  const int width = std::max({bars, above.width, below.width}), height = above.height + bar_height_ + below.height;
  if (width > AreaWidth()) {
    Note(pos, Format("%s %s is %d dots wide, wider than the print area of %d: not printed", name.c_str(),
                     Quoted(symbol.content).c_str(), width, AreaWidth()));
    return;
  }
  Bitmap block{width, height, std::vector<uint8_t>(size_t(width) * height)};
  auto place = [&](const Bitmap& part, int top) {
    const int left = (width - part.width) / 2;
    for (int y = 0; y < part.height; y++)
      std::copy_n(&part.dots[size_t(y) * part.width], part.width, &block.dots[size_t(top + y) * width + left]);
  };
  place(above, 0);
  const int bars_left = (width - bars) / 2;
  for (int x = 0; x < symbol.width; x++)
    if (symbol.Dark(x, 0))
      for (int y = 0; y < bar_height_; y++)
        std::fill_n(&block.dots[size_t(above.height + y) * width + bars_left + x * bar_module_], bar_module_, 1);
  place(below, above.height + bar_height_);
  static const char* const kHri[] = {"no HRI", "HRI above", "HRI below", "HRI above and below"};
  PrintBlock(pos, block, Format("%s %s, %s, %d modules, module %d dots, %d dots high", name.c_str(),
                                Quoted(symbol.content).c_str(), kHri[hri_], symbol.width, bar_module_, bar_height_));
}

// GS ( k pL pH cn fn ...: QR code (cn 49) and PDF417 (cn 48) settings,
// their data stored, and printed.
void ReceiptPrinter::TwoDimensionalCode(size_t pos, std::string_view command) {
  const auto* p = reinterpret_cast<const unsigned char*>(command.data());
  if (command.size() < 7) {
    Note(pos, Format("GS ( k of %zu bytes is too short, skipped", command.size()));
    return;
  }
  const int cn = p[5], fn = p[6], n = command.size() > 7 ? p[7] : 0;
  const std::string_view stored = command.size() > 8 ? command.substr(8) : std::string_view();
  if (cn == 49) {
    switch (fn) {
      case 65: qr_model_ = n; return;
      case 67: if (n >= 1 && n <= 16) qr_module_ = n; return;
      case 69: if (n >= 48 && n <= 51) qr_correction_ = n; return;
      case 80: qr_data_.assign(stored), qr_stored_ = true; return;
      case 81: PrintQr(pos); return;
      case 82: Note(pos, "GS ( k: QR code size asked, not answered"); return;
    }
  } else if (cn == 48) {
    switch (fn) {
      case 65: pdf_columns_ = std::min(n, 30); return;
      case 66: pdf_rows_ = n == 0 || (n >= 3 && n <= 90) ? n : pdf_rows_; return;
      case 67: if (n >= 2 && n <= 8) pdf_module_ = n; return;
      case 68: if (n >= 2 && n <= 8) pdf_row_height_ = n; return;
      case 69: pdf_level_ = n == 48 && command.size() > 8 && p[8] >= 48 && p[8] <= 56 ? p[8] - 48 : -1; return;
      case 70: pdf_truncated_ = n & 1; return;
      case 80: pdf_data_.assign(stored), pdf_stored_ = true; return;
      case 81: PrintPdf417(pos); return;
    }
  }
  static const char* const kCodes[] = {"PDF417", "QR code", "MaxiCode", "GS1 DataBar", "composite symbol",
                                       "Aztec code", "Data Matrix"};
  Note(pos, Format("GS ( k %s function %d (%zu bytes): not modelled, skipped",
                   cn >= 48 && cn <= 54 ? kCodes[cn - 48] : Format("code %d", cn).c_str(), fn, command.size()));
}

// A code's modules, each sx x sy dots, printed as a block; one that could
// not be encoded or is wider than the print area is an event instead.
void ReceiptPrinter::PrintSymbol(size_t pos, const std::string& name, const std::string& data,
                                 const printer_codes::Symbol& symbol, int sx, int sy, const std::string& what) {
  if (!symbol.error.empty()) {
    Note(pos, name + " " + Quoted(data) + " not printed: " + symbol.error);
    return;
  }
  if (symbol.width * sx > AreaWidth()) {
    Note(pos, Format("%s of %d dots is wider than the print area of %d: not printed", name.c_str(), symbol.width * sx,
                     AreaWidth()));
    return;
  }
  const Bitmap modules{symbol.width, symbol.rows, symbol.modules};
  PrintBlock(pos, printer_font::Scaled(modules, sx, sy), what);
}

void ReceiptPrinter::PrintQr(size_t pos) {
  if (!qr_stored_) {
    Note(pos, "QR code print: no data stored, nothing printed");
    return;
  }
  const printer_codes::Symbol symbol = printer_codes::Qr(qr_data_, qr_correction_);
  PrintSymbol(pos, "QR code", qr_data_, symbol, qr_module_, qr_module_,
              Format("QR code, %d modules, module %d dots, error correction %c%s, %s", symbol.width, qr_module_,
                     "LMQH"[qr_correction_ - 48], qr_model_ == 49 ? " (model 1 asked, model 2 drawn)" : "",
                     Quoted(qr_data_).c_str()));
}

void ReceiptPrinter::PrintPdf417(size_t pos) {
  if (!pdf_stored_) {
    Note(pos, "PDF417 print: no data stored, nothing printed");
    return;
  }
  const printer_codes::Symbol symbol =
      printer_codes::Pdf417(pdf_data_, pdf_columns_, pdf_rows_, pdf_level_, pdf_truncated_);
  PrintSymbol(pos, "PDF417", pdf_data_, symbol, pdf_module_, pdf_module_ * pdf_row_height_,
              Format("PDF417, %d modules wide, %d rows, module %d dots, %s", symbol.width, symbol.rows, pdf_module_,
                     Quoted(pdf_data_).c_str()));
}
