// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0

#include "receipt_image.h"

#include "driver_facts.h"

#include <png.h>
// jpeglib.h needs size_t and FILE declared before it.
#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <stdexcept>

namespace receipt_image {

namespace {

// This comes to 67,108,864 pixels, one byte each once decoded to grey. Both decoders check it from
// the picture's header, before they size their own pixel buffers.
constexpr size_t kMaxPixels = size_t(64) << 20;

// Why a picture of this size cannot be printed, or "" when it can.
std::string SizeProblem(size_t width, size_t height) {
  if (width == 0 || height == 0) return "the picture has no pixels";
  // As many rows as the longest page holds at 8 times the printer's
  // resolution: what would print longer is refused with its length.
  if (width > 65535 || height > size_t(kMaxRows) * 8 || width * height > kMaxPixels)
    return "the picture is too large (" + std::to_string(width) + " x " + std::to_string(height) + " pixels)";
  return "";
}

// Grey over white paper: value v seen through opacity a.
uint8_t OnWhite(unsigned v, unsigned a) { return uint8_t((v * a + 255 * (255 - a) + 127) / 255); }

// Where libpng has got to in the file. It refers to the caller's string without copying it, so
// that string must outlive the decoding; at is the next unread byte and stays at or below
// bytes.size().
struct PngSource {
  const std::string& bytes;
  size_t at;
};

void ReadPngBytes(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  // Subtracting keeps the check from wrapping for a huge length, as at + length could. png_error
  // does not return, so the copy runs only when all the bytes are there.
  if (source->bytes.size() - source->at < length) png_error(png, "the file ends early");
  memcpy(out, source->bytes.data() + source->at, length);
  source->at += length;
}

// libpng's error handler must not return. The message goes into DecodePng's error string, which
// was given to png_create_read_struct, and the jump lands in DecodePng's setjmp branch, which
// frees libpng's structs and throws.
void PngError(png_structp png, png_const_charp message) {
  *static_cast<std::string*>(png_get_error_ptr(png)) = message;
  png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

Picture DecodePng(const std::string& bytes) {
  std::string error;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &error, PngError, PngWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // A null info stands for either allocation failing; png_destroy_read_struct accepts a png that
  // is null.
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    throw std::runtime_error("out of memory");
  }
  // Everything that lives past a longjmp from libpng is made before it.
  PngSource source{bytes, 0};
  Picture picture;
  std::vector<png_byte> pixels;
  std::vector<png_bytep> rows;
  std::string size_problem;
  // setjmp gives 0 when called directly and 1 when PngError jumps back here, so this branch runs
  // only after an error in one of the libpng calls below.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    throw std::runtime_error("damaged PNG: " + error);
  }
  png_set_read_fn(png, &source, ReadPngBytes);
  png_read_info(png, info);
  size_problem = SizeProblem(png_get_image_width(png, info), png_get_image_height(png, info));
  if (!size_problem.empty()) {
    png_destroy_read_struct(&png, &info, nullptr);
    throw std::runtime_error(size_problem);
  }
  png_uint_32 res_x = 0, res_y = 0;
  int unit = 0;
  // pHYs may give only the shape of a pixel, without a unit; the resolution then stays 0 and Place
  // chooses one. Otherwise 7087 pixels per metre x 0.0254 gives 180.0 dpi.
  if (png_get_pHYs(png, info, &res_x, &res_y, &unit) && unit == PNG_RESOLUTION_METER) {
    picture.dpi_x = res_x * 0.0254;
    picture.dpi_y = res_y * 0.0254;
  }
  // Everything to 8-bit grey with alpha.
  png_set_strip_16(png);
  png_set_palette_to_rgb(png);
  png_set_expand_gray_1_2_4_to_8(png);
  png_set_tRNS_to_alpha(png);
  // Palette pictures have the colour bit set too, so they also turn grey. The 1 asks for no
  // complaint about coloured pixels, and the two -1 take libpng's default weights.
  if (png_get_color_type(png, info) & PNG_COLOR_MASK_COLOR) png_set_rgb_to_gray_fixed(png, 1, -1, -1);
  png_set_interlace_handling(png);
  // Has to follow the transformations and precede the queries below, which then describe the
  // converted rows: channels is 1 or 2, whatever the file holds.
  png_read_update_info(png, info);
  picture.width = int(png_get_image_width(png, info));
  picture.height = int(png_get_image_height(png, info));
  const int channels = png_get_channels(png, info);  // grey, or grey and alpha
  pixels.resize(size_t(picture.width) * picture.height * channels);
  rows.resize(picture.height);
  // These pointers go into pixels, which must not be resized until png_read_image has filled it.
  for (int y = 0; y < picture.height; y++) rows[y] = &pixels[size_t(y) * picture.width * channels];
  png_read_image(png, rows.data());
  png_destroy_read_struct(&png, &info, nullptr);
  picture.grey.resize(size_t(picture.width) * picture.height);
  // With alpha, grey and opacity alternate. Black at opacity 128 becomes (0 + 255 x 127 + 127) /
  // 255 = 127.
  for (size_t i = 0; i < picture.grey.size(); i++)
    picture.grey[i] = channels == 2 ? OnWhite(pixels[2 * i], pixels[2 * i + 1]) : pixels[i];
  return picture;
}

// manager must stay the first member: libjpeg knows only the address of its jpeg_error_mgr, and
// JpegFail casts that back to the whole struct.
struct JpegError {
  jpeg_error_mgr manager;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// error_exit must not return to libjpeg. The text is formatted before the jump, while the error's
// code and parameters are at hand, and DecodeJpeg's setjmp branch turns it into an exception.
void JpegFail(j_common_ptr info) {
  auto* error = reinterpret_cast<JpegError*>(info->err);
  info->err->format_message(info, error->message);
  longjmp(error->jump, 1);
}

void JpegIgnore(j_common_ptr) {}

Picture DecodeJpeg(const std::string& bytes) {
  jpeg_decompress_struct info;
  JpegError error;
  // The error manager is set before jpeg_create_decompress, so that a failure in that call already
  // reaches JpegFail.
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = JpegFail;
  error.manager.output_message = JpegIgnore;
  // Everything that lives past a longjmp from libjpeg is made before it.
  Picture picture;
  std::vector<JSAMPLE> row;
  std::string size_problem;
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    throw std::runtime_error(std::string("damaged JPEG: ") + error.message);
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&info, TRUE);
  size_problem = SizeProblem(info.image_width, info.image_height);
  if (!size_problem.empty()) {
    jpeg_destroy_decompress(&info);
    throw std::runtime_error(size_problem);
  }
  // Unit 1 is dots per inch and 2 dots per centimetre: 71 per centimetre gives 180.34 dpi. With
  // unit 0 the densities are only a ratio, so the resolution stays 0.
  if (info.density_unit == 1 || info.density_unit == 2) {
    const double per_inch = info.density_unit == 2 ? 2.54 : 1;
    picture.dpi_x = info.X_density * per_inch;
    picture.dpi_y = info.Y_density * per_inch;
  }
  const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
  // libjpeg turns YCCK into CMYK but neither of them into grey, so for these the loop below works
  // out the grey itself.
  info.out_color_space = cmyk ? JCS_CMYK : JCS_GRAYSCALE;
  jpeg_start_decompress(&info);
  picture.width = int(info.output_width);
  picture.height = int(info.output_height);
  picture.grey.resize(size_t(picture.width) * picture.height);
  row.resize(size_t(picture.width) * info.output_components);
  // Adobe's CMYK JPEGs store ink inverted.
  const bool inverted = cmyk && info.saw_Adobe_marker;
  for (int y = 0; y < picture.height; y++) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_read_scanlines(&info, rows, 1);
    uint8_t* out = &picture.grey[size_t(y) * picture.width];
    if (!cmyk) {
      memcpy(out, row.data(), picture.width);
      continue;
    }
    for (int x = 0; x < picture.width; x++) {
      const JSAMPLE* p = &row[size_t(x) * 4];
      auto ink = [&](int i) { return inverted ? 255 - p[i] : p[i]; };
      // The colour inks darken by their share of brightness, and black ink adds to that in full.
      // Cyan 100 with black 50 gives 30 + 50 = 80, so grey 175; sums above 255 are capped to
      // black.
      const int value = 255 - std::min(255, (30 * ink(0) + 59 * ink(1) + 11 * ink(2)) / 100 + ink(3));
      out[x] = uint8_t(std::max(0, value));
    }
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return picture;
}

// For each output pixel of an axis of out pixels drawn from in pixels, the
// source pixels it covers and how much of it each covers.
struct Span {
  int first;
  std::vector<float> weights;
};

// The weights of a span add up to 1, apart from rounding. From 5 pixels to 2 the scale is 2.5: the
// first span starts at pixel 0 with 0.4, 0.4, 0.2, the second at pixel 2 with 0.2, 0.4, 0.4. When
// enlarging, a span may lie within a single pixel. out must be at least 1.
std::vector<Span> Spans(int in, int out) {
  std::vector<Span> spans(out);
  const double scale = double(in) / out;
  for (int o = 0; o < out; o++) {
    const double from = o * scale, to = (o + 1) * scale;
    Span& span = spans[o];
    span.first = int(from);
    for (int i = span.first; i < in && i < to; i++) {
      const double covered = std::min<double>(i + 1, to) - std::max<double>(i, from);
      if (covered > 0) span.weights.push_back(float(covered / scale));
    }
  }
  return spans;
}

}  // namespace

Picture Decode(const std::string& bytes) {
  static const char png_signature[] = "\x89PNG\r\n\x1a\n";
  // compare stops at the end of a shorter string and reports a difference, so empty or tiny input
  // falls through to the exception.
  if (bytes.compare(0, 8, png_signature) == 0) return DecodePng(bytes);
  if (bytes.size() > 3 && bytes.compare(0, 3, "\xFF\xD8\xFF") == 0) return DecodeJpeg(bytes);
  throw std::runtime_error("not a PNG or JPEG picture");
}

Placement Place(const Picture& picture, int print_width, int xdpi, int ydpi) {
  // A missing vertical resolution follows the horizontal one, which keeps the pixels square. 600
  // pixels at 300 dpi become 360 dots on a 180 dpi printer.
  const double own_x = picture.dpi_x > 0 ? picture.dpi_x : tarkel::kHeadDpi;
  const double own_y = picture.dpi_y > 0 ? picture.dpi_y : own_x;
  double width = picture.width * xdpi / own_x, height = picture.height * ydpi / own_y;
  if (width > print_width) {
    // The height is scaled first, while width still holds the unscaled value: 1024 x 300 dots on
    // 512 become 512 x 150.
    height *= print_width / width;
    width = print_width;
  }
  // A resolution that the picture or the job gets wrong can make it
  // kilometres long, and its rows more bytes than a 32-bit machine counts.
  if (!(height <= kMaxRows)) {
    char problem[128];
    snprintf(problem, sizeof problem, "it would print %.1f m long, longer than the longest page, %.1f m",
             height / ydpi * 0.0254, double(kMaxRows) / ydpi * 0.0254);
    throw std::runtime_error(problem);
  }
  Placement placement;
  // A very thin picture could round to 0 dots, and Spans would then divide by zero.
  placement.width = std::max(1, int(std::lround(width)));
  placement.height = std::max(1, int(std::lround(height)));
  placement.left = (print_width - placement.width) / 2;
  return placement;
}

// Works a printed line at a time: the source rows under it are averaged across and then down by
// the weights from Spans, and the resulting grey is dithered to dots. The placement should come
// from Place for the same picture.
std::vector<uint8_t> Render(const Picture& picture, const Placement& placement, int print_width,
                            int bytes_per_line) {
  const int width = placement.width, height = placement.height;
  const std::vector<Span> across = Spans(picture.width, width), down = Spans(picture.height, height);
  // All bits start as white, so the loop below only has to set the black dots.
  std::vector<uint8_t> lines(size_t(bytes_per_line) * height, 0);
  // The error that each dot of this line and the next passes on.
  std::vector<float> line(width), error(width + 2, 0), next_error(width + 2, 0);
  std::vector<float> source_row(width);
  for (int y = 0; y < height; y++) {
    std::fill(line.begin(), line.end(), 0.0f);
    const Span& rows = down[y];
    for (size_t r = 0; r < rows.weights.size(); r++) {
      const uint8_t* source = &picture.grey[size_t(rows.first + r) * picture.width];
      for (int x = 0; x < width; x++) {
        const Span& columns = across[x];
        float value = 0;
        for (size_t c = 0; c < columns.weights.size(); c++) value += columns.weights[c] * source[columns.first + c];
        source_row[x] = value;
      }
      for (int x = 0; x < width; x++) line[x] += rows.weights[r] * source_row[x];
    }
    // Floyd and Steinberg's error diffusion, left to right.
    std::fill(next_error.begin(), next_error.end(), 0.0f);
    uint8_t* out = &lines[size_t(y) * bytes_per_line];
    for (int x = 0; x < width; x++) {
      // Dot x keeps its error at index x + 1. The spare slot at each end takes what the first and
      // last dots pass outwards, so the edges need no special case.
      const float value = line[x] + error[x + 1];
      const bool ink = value < 127.5f;
      const float left_over = value - (ink ? 0.0f : 255.0f);
      // The four shares add up to the whole error. Grey 100 prints black and leaves 100: 43.75
      // goes to the right, and 18.75, 31.25 and 6.25 to the line below. A right neighbour of grey
      // 100 then reaches at least 143.75 before its other errors, and may stay white.
      error[x + 2] += left_over * 7 / 16;
      next_error[x] += left_over * 3 / 16;
      next_error[x + 1] += left_over * 5 / 16;
      next_error[x + 2] += left_over * 1 / 16;
      const int dot = placement.left + x;
      // Dots outside the print width or the line's bytes are dropped. Dot 10 is bit 0x20 of byte
      // 1.
      if (ink && dot >= 0 && dot < print_width && dot / 8 < bytes_per_line) out[dot / 8] |= uint8_t(0x80 >> (dot % 8));
    }
    // The errors gathered for the line below become the current ones; the old buffer is cleared
    // before the next line collects into it.
    std::swap(error, next_error);
  }
  return lines;
}

}  // namespace receipt_image
