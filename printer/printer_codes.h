// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// The barcodes and 2D codes that the printer draws itself, encoded by zint
// (Debian's libzint): this side only turns the printer's commands into
// zint's symbologies and options and reads back the modules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace printer_codes {

// An encoded symbol: rows of modules, 1 for a bar or a dark module.
struct Symbol {
  int width = 0, rows = 0;
  std::vector<uint8_t> modules;
  std::string content;  // what a reader decodes from it (CODE128 without its code sets)
  std::string text;   // the human-readable text, with the check digits
  std::string error;  // why it could not be encoded; empty when it was
  bool Dark(int x, int y) const { return modules[size_t(y) * width + x] != 0; }
};

// GS k m: the symbology's name, empty for one that this printer does not
// know, and its symbol for data as the printer gets it (CODE128's with its
// code set selections, CODE39's with or without its start and stop).
std::string BarcodeName(int m);
Symbol Barcode(int m, std::string_view data);

// GS ( k: a QR code (model 2) at error correction 48 L, 49 M, 50 Q, 51 H;
// a PDF417 of that many columns and rows (0: chosen), error correction
// level 0-8 (-1: chosen), truncated or not.
Symbol Qr(std::string_view data, int correction);
Symbol Pdf417(std::string_view data, int columns, int rows, int level, bool truncated);

}  // namespace printer_codes
