// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// A black-and-white picture of the paper, read from and written to PNG
// files with libpng.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace png_file {

// Pixels in rows, top row first; each pixel's grey level is 0 (black) to
// 255 (white paper), as in a decoded picture (receipt_image::Picture).  A
// pixel counts as inked below 128; lighter greys mark things that are not
// ink, such as where the paper is cut.
struct Image {
  Image() = default;
  Image(int width, int height) : width(width), height(height), grey(size_t(width) * height, 255) {}
  bool Get(int x, int y) const { return grey[size_t(y) * width + x] < 128; }
  void Set(int x, int y, bool on) { grey[size_t(y) * width + x] = on ? 0 : 255; }
  int width = 0, height = 0;
  std::vector<uint8_t> grey;
  int dpi = 0;  // dots per inch written into the file, none when 0
};

// Writes the picture as a grey PNG, or throws std::runtime_error.
void Write(const std::string& path, const Image& image);

// Reads any PNG as grey levels.  Throws
// std::runtime_error when the file is not a PNG.
Image Read(const std::string& path);

}  // namespace png_file
