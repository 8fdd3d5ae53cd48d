// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// Pictures for the receipt printer: a PNG or JPEG logo or photo decoded to
// grey, placed on the printer's print width at its own size (1:1 dots at
// 180 dpi), centred, scaled down only when it is wider, and dithered to the
// printer's 1-bit dots.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace receipt_image {

// A decoded picture: grey levels, 0 black to 255 white, transparency laid
// on white paper; the resolution it says it has, 0 when it says none.
struct Picture {
  int width = 0, height = 0;
  double dpi_x = 0, dpi_y = 0;
  std::vector<uint8_t> grey;  // width x height, top row first
};

// Decodes PNG or JPEG bytes, told apart by their signature.  Throws
// std::runtime_error with a message for a person when the bytes are neither
// or are damaged, and for pictures of more than 64 million pixels.
Picture Decode(const std::string& bytes);

// Where a picture lands on the paper, in printer dots.
struct Placement {
  int left = 0;           // first dot of the picture in the print width
  int width = 0, height = 0;
};

// The longest page that a picture prints on, in rows: 18.5 m at 180 dpi.
inline constexpr int kMaxRows = 1 << 17;

// The picture at its own size for a printer of xdpi x ydpi (180 dpi when
// the picture says no resolution), centred on print_width dots, and scaled
// down, keeping its proportions, when it is wider than that.  Throws
// std::runtime_error with a message for a person when it would print on
// more than kMaxRows rows.
Placement Place(const Picture& picture, int print_width, int xdpi, int ydpi);

// The placed picture as 1-bit raster lines of bytes_per_line bytes for a
// print width of print_width dots: 1 is a black dot, the leftmost dot in
// the high bit.  Grey is dithered by error diffusion; pure black and white
// come out dot for dot.
std::vector<uint8_t> Render(const Picture& picture, const Placement& placement, int print_width,
                            int bytes_per_line);

}  // namespace receipt_image
