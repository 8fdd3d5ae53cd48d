// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// libFuzzer target: plays arbitrary bytes on the printer model twice, whole
// and in pieces of sizes that the input's first two bytes choose, as a
// network printer receives them, and stops the run when the two differ in
// their events or their paper.  model_corpus/ holds printer streams: a
// receipt with its job end, status queries among bands, upside-down text,
// and a stream cut off inside an image.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "receipt_printer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint32_t seed = data[0] | data[1] << 8;
  const std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);

  ReceiptPrinter whole;
  whole.Play(stream);
  ReceiptPrinter pieces;
  size_t last_end = 0;
  pieces.OnCommand([&](const ReceiptPrinter::Command& command) {
    if (command.end <= last_end || command.end > stream.size()) abort();
    last_end = command.end;
  });
  for (size_t at = 0; at < stream.size();) {
    seed = seed * 1103515245 + 12345;
    size_t piece = (seed >> 16) % 8 == 0 ? 1 + (seed >> 8) % 4096 : 1 + (seed >> 16) % 16;
    piece = std::min(piece, stream.size() - at);
    pieces.Write(stream.substr(at, piece));
    at += piece;
  }
  pieces.End();

  if (whole.failed() != pieces.failed() || whole.events().size() != pieces.events().size()) abort();
  for (size_t i = 0; i < whole.events().size(); i++) {
    const ReceiptPrinter::Event &a = whole.events()[i], &b = pieces.events()[i];
    if (a.offset != b.offset || a.text != b.text || a.error != b.error) abort();
  }
  const png_file::Image a = whole.Paper(), b = pieces.Paper();
  if (a.height != b.height || a.grey != b.grey) abort();
  return 0;
}
