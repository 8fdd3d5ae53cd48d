// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0

#include "printer_codes.h"

#include <zint.h>

#include <memory>

namespace printer_codes {

namespace {

struct SymbolDeleter {
  void operator()(zint_symbol* symbol) const { ZBarcode_Delete(symbol); }
};

// Encodes data with zint, after setup has chosen the symbology and its
// options, and reads its modules back.
template <typename Setup>
Symbol Encode(std::string_view data, Setup setup) {
  Symbol out;
  std::unique_ptr<zint_symbol, SymbolDeleter> symbol(ZBarcode_Create());
  if (!symbol) {
    out.error = "out of memory";
    return out;
  }
  symbol->input_mode = DATA_MODE;
  setup(*symbol);
  const int status =
      ZBarcode_Encode(symbol.get(), reinterpret_cast<const unsigned char*>(data.data()), int(data.size()));
  if (status >= ZINT_ERROR) {
    out.error = symbol->errtxt;
    return out;
  }
  out.width = symbol->width;
  out.rows = symbol->rows;
  out.modules.resize(size_t(out.width) * out.rows);
  // zint keeps each row's modules as bits, the first in bit 0.
  for (int y = 0; y < out.rows; y++)
    for (int x = 0; x < out.width; x++)
      out.modules[size_t(y) * out.width + x] = (symbol->encoded_data[y][x >> 3] >> (x & 7)) & 1;
  out.text = reinterpret_cast<const char*>(symbol->text);
  return out;
}

// GS k's m: the first form (0 to 6) and the second (65 on) alike.
int Kind(int m) { return m < 65 ? m + 65 : m; }

// CODE128 as the printer takes it: the data begins with a code set
// ({A, {B or {C); in code set C each byte is a pair of digits; {S shifts
// one character between A and B, {1 to {4 are the function characters and
// {{ is a brace.  What comes out is the text that the symbol carries,
// which zint encodes again in the code sets it chooses.
bool Code128Text(std::string_view data, std::string* text, std::string* error) {
  char set = 0;
  for (size_t i = 0; i < data.size(); i++) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    if (c == '{' && i + 1 < data.size()) {
      const char next = data[++i];
      if (next == 'A' || next == 'B' || next == 'C') set = next;
      else if (next == '{') *text += '{';
      else if (next == 'S' || (next >= '1' && next <= '4')) continue;
      else return *error = std::string("unknown selection {") + next, false;
      continue;
    }
    if (!set) return *error = "the data does not begin with {A, {B or {C", false;
    if (set == 'C') {
      if (c > 99) return *error = "code set C takes the values 0 to 99", false;
      *text += char('0' + c / 10), *text += char('0' + c % 10);
    } else {
      *text += char(c);
    }
  }
  return true;
}

}  // namespace

std::string BarcodeName(int m) {
  switch (Kind(m)) {
    case 65: return "UPC-A";
    case 66: return "UPC-E";
    case 67: return "EAN-13";
    case 68: return "EAN-8";
    case 69: return "CODE39";
    case 70: return "ITF";
    case 71: return "CODABAR";
    case 72: return "CODE93";
    case 73: return "CODE128";
    case 74: return "GS1-128";
    case 75: return "GS1 DataBar Omnidirectional";
    case 76: return "GS1 DataBar Truncated";
    case 77: return "GS1 DataBar Limited";
    case 78: return "GS1 DataBar Expanded";
    case 79: return "CODE128 auto";
    default: return "";
  }
}

Symbol Barcode(int m, std::string_view data) {
  std::string text(data);
  int symbology = 0;
  switch (Kind(m)) {
    case 65: symbology = BARCODE_UPCA; break;
    case 66: symbology = BARCODE_UPCE; break;
    case 67: case 68: symbology = BARCODE_EANX; break;
    case 69:
      symbology = BARCODE_CODE39;
      // The start and stop characters, when the data brings them.
      if (text.size() >= 2 && text.front() == '*' && text.back() == '*') text = text.substr(1, text.size() - 2);
      break;
    case 70: symbology = BARCODE_C25INTER; break;
    case 71: symbology = BARCODE_CODABAR; break;
    case 72: symbology = BARCODE_CODE93; break;
    case 73: {
      symbology = BARCODE_CODE128;
      std::string error;
      text.clear();
      if (!Code128Text(data, &text, &error)) {
        Symbol failed;
        failed.error = error;
        return failed;
      }
      break;
    }
    case 79: symbology = BARCODE_CODE128; break;
    default: {
      Symbol failed;
      failed.error = "not drawn by this printer";
      return failed;
    }
  }
  Symbol symbol = Encode(text, [&](zint_symbol& s) { s.symbology = symbology; });
  symbol.content = text;
  return symbol;
}

Symbol Qr(std::string_view data, int correction) {
  return Encode(data, [&](zint_symbol& s) {
    s.symbology = BARCODE_QRCODE;
    s.option_1 = (correction >= 48 && correction <= 51 ? correction - 48 : 0) + 1;
  });
}

Symbol Pdf417(std::string_view data, int columns, int rows, int level, bool truncated) {
  return Encode(data, [&](zint_symbol& s) {
    s.symbology = truncated ? BARCODE_PDF417COMP : BARCODE_PDF417;
    s.option_1 = level;
    s.option_2 = columns;
    s.option_3 = rows;
  });
}

}  // namespace printer_codes
