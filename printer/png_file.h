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

// Pixels in rows, top row first; each pixel's ink is 0 (white paper) to 255
// (black).  A pixel counts as inked from 128 on; lighter greys mark things
// that are not ink, such as where the paper is cut.
struct Image {
  Image() = default;
  Image(int width, int height) : width(width), height(height), ink(size_t(width) * height, 0) {}
  bool Get(int x, int y) const { return ink[size_t(y) * width + x] >= 128; }
  void Set(int x, int y, bool on) { ink[size_t(y) * width + x] = on ? 255 : 0; }
  int width = 0, height = 0;
  std::vector<uint8_t> ink;
  int dpi = 0;  // dots per inch written into the file, none when 0
};

// Writes the picture as a grey PNG (ink black, paper white), or throws
// std::runtime_error.
void Write(const std::string& path, const Image& image);

// Reads any PNG; each pixel's darkness is its ink.  Throws
// std::runtime_error when the file is not a PNG.
Image Read(const std::string& path);

}  // namespace png_file
