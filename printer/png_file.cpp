// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0

#include "png_file.h"

#include <png.h>

#include <algorithm>
#include <functional>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace png_file {

namespace {

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

File Open(const std::string& path, const char* mode) {
  File file(fopen(path.c_str(), mode));
  if (!file) throw std::runtime_error("cannot open " + path);
  return file;
}

// The greys of a picture, lightest first, when they are at most four, else
// none.
std::vector<uint8_t> FewGreys(const Image& image) {
  bool seen[256] = {};
  std::vector<uint8_t> greys;
  for (uint8_t grey : image.grey) {
    if (seen[grey]) continue;
    seen[grey] = true;
    greys.push_back(grey);
    if (greys.size() > 4) return {};
  }
  std::sort(greys.begin(), greys.end(), std::greater<uint8_t>());
  return greys;
}

}  // namespace

// A picture of at most four greys (the paper: white, black and the grey of
// the cuts) is written with a palette of 2 bits a pixel, any other as 8-bit
// grey; both with zlib's fastest level, which keeps a 5 m receipt's picture
// to a small part of a second.
void Write(const std::string& path, const Image& image) {
  const std::vector<uint8_t> greys = FewGreys(image);
  uint8_t index[256] = {};
  std::vector<png_color> colours;
  for (size_t i = 0; i < greys.size(); i++) {
    index[greys[i]] = uint8_t(i);
    colours.push_back({greys[i], greys[i], greys[i]});
  }

  File file = Open(path, "wb");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) throw std::runtime_error("libpng: out of memory");
  std::vector<png_byte> row(size_t(image.width));
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("libpng: cannot write " + path);
  }
  png_init_io(png, file.get());
  png_set_compression_level(png, 1);
  if (!colours.empty()) {
    png_set_IHDR(png, info, image.width, image.height, 2, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_PLTE(png, info, colours.data(), int(colours.size()));
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  } else {
    png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  }
  if (image.dpi > 0) {
    const png_uint_32 per_metre = png_uint_32(image.dpi / 0.0254 + 0.5);
    png_set_pHYs(png, info, per_metre, per_metre, PNG_RESOLUTION_METER);
  }
  png_write_info(png, info);
  for (int y = 0; y < image.height; y++) {
    const uint8_t* grey = &image.grey[size_t(y) * image.width];
    if (!colours.empty()) {
      // Four pixels a byte, the leftmost in the top bits.
      int x = 0;
      for (; x + 4 <= image.width; x += 4)
        row[x / 4] =
            png_byte(index[grey[x]] << 6 | index[grey[x + 1]] << 4 | index[grey[x + 2]] << 2 | index[grey[x + 3]]);
      if (x < image.width) row[x / 4] = 0;
      for (; x < image.width; x++) row[x / 4] |= png_byte(index[grey[x]] << (6 - 2 * (x % 4)));
    } else {
      std::copy(grey, grey + image.width, row.begin());
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
}

Image Read(const std::string& path) {
  File file = Open(path, "rb");
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) throw std::runtime_error("libpng: out of memory");
  Image image;
  std::vector<png_byte> row;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    throw std::runtime_error("libpng: cannot read " + path);
  }
  png_init_io(png, file.get());
  png_read_info(png, info);
  // Everything to 8-bit grey without alpha.
  png_set_strip_16(png);
  png_set_palette_to_rgb(png);
  png_set_expand_gray_1_2_4_to_8(png);
  png_set_strip_alpha(png);
  png_set_rgb_to_gray_fixed(png, 1, -1, -1);
  png_read_update_info(png, info);
  image = Image(int(png_get_image_width(png, info)), int(png_get_image_height(png, info)));
  row.resize(png_get_rowbytes(png, info));
  for (int y = 0; y < image.height; y++) {
    png_read_row(png, row.data(), nullptr);
    std::copy(row.begin(), row.begin() + image.width, image.grey.begin() + ptrdiff_t(y) * image.width);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return image;
}

}  // namespace png_file
