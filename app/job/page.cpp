// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0

#include "job/page.h"

#include <cstring>

void CopyDots(const uint8_t* line, unsigned line_dots, unsigned offset, unsigned count, uint8_t* out) {
  const unsigned bytes = (count + 7) / 8;
  memset(out, 0, bytes);
  const unsigned line_bytes = (line_dots + 7) / 8;
  const unsigned first = offset / 8, shift = offset % 8;
  // A byte at a time: each out byte is the line's dots from offset on,
  // taken from two line bytes when the offset is not on a byte.
  for (unsigned i = 0; i < bytes && first + i < line_bytes; i++) {
    unsigned value = unsigned(line[first + i]) << shift;
    if (shift && first + i + 1 < line_bytes) value |= line[first + i + 1] >> (8 - shift);
    out[i] = uint8_t(value);
  }
  // Dots past the line's end are white, whatever its padding holds.
  for (unsigned dot = line_dots > offset ? line_dots - offset : 0; dot < bytes * 8; dot++)
    out[dot / 8] &= uint8_t(~(0x80 >> (dot % 8)));
  if (count % 8) out[bytes - 1] &= uint8_t(0xFF << (8 - count % 8));
}

cups_page_header2_t FilterHeader(const cups_page_header2_t& pappl, const JobSettings& settings) {
  cups_page_header2_t header = pappl;
  header.cupsWidth = tarkel::HeadDots(pappl.HWResolution[0]);
  header.cupsBytesPerLine = (header.cupsWidth + 7) / 8;
  header.cupsBitsPerColor = header.cupsBitsPerPixel = 1;
  header.cupsColorSpace = CUPS_CSPACE_K;
  header.cupsColorOrder = CUPS_ORDER_CHUNKED;
  header.cupsNumColors = 1;
  // What CUPS puts in every page header of the driver's PPD: one band of
  // the head's rows, and the left margin of HWMargins.
  header.cupsRowCount = tarkel::kRowCount;
  header.Margins[0] = tarkel::kPageHeaderLeftMargin;
  header.Margins[1] = 0;
  header.cupsMediaType = unsigned(settings.media_type);
  strncpy(header.MediaType, MediaTypeChoice(settings.media_type), sizeof header.MediaType - 1);
  header.NumCopies = 1;
  return header;
}
