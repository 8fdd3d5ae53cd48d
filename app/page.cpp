/*
 * Works out how wide the print area is and where it starts in a raster line, copies its dots out
 * bit by bit or bytewise, and makes a page header of that same width.
 */
#include "page.h"

#include <cstring>

// Multiplied before the division: 90 / 180 alone would be 0.
unsigned PrintAreaDots(unsigned xdpi) { return 512 * xdpi / 180; }

unsigned PrintAreaOffset(unsigned line_dots, unsigned area_dots, int print_area) {
  // Also keeps the unsigned subtraction below from wrapping.
  if (line_dots <= area_dots || print_area == 0) return 0;
  return print_area == 2 ? line_dots - area_dots : (line_dots - area_dots) / 2;
}

void CopyDots(const uint8_t* line, unsigned line_dots, unsigned offset, unsigned count, uint8_t* out) {
  memset(out, 0, (count + 7) / 8);
  if (offset % 8 == 0) {
    // The dots the line still has, at most count: line_dots 20, offset 8 and count 16 give 12, so
    // one byte goes by memcpy and dots 8 to 11 singly.
    const unsigned whole = offset < line_dots ? (line_dots - offset < count ? line_dots - offset : count) : 0;
    memcpy(out, line + offset / 8, whole / 8);
    for (unsigned dot = whole / 8 * 8; dot < whole; dot++)
      if (line[(offset + dot) / 8] & (0x80 >> ((offset + dot) % 8))) out[dot / 8] |= uint8_t(0x80 >> (dot % 8));
    return;
  }
  // Source and target bits are not aligned here, so each dot is shifted into place.
  for (unsigned dot = 0; dot < count && offset + dot < line_dots; dot++)
    if (line[(offset + dot) / 8] & (0x80 >> ((offset + dot) % 8))) out[dot / 8] |= uint8_t(0x80 >> (dot % 8));
}

cups_page_header2_t FilterHeader(const cups_page_header2_t& pappl, const JobSettings& settings) {
  cups_page_header2_t header = pappl;
  header.cupsWidth = PrintAreaDots(pappl.HWResolution[0]);
  // Rounded up to whole bytes, as CopyDots fills them.
  header.cupsBytesPerLine = (header.cupsWidth + 7) / 8;
  header.cupsBitsPerColor = header.cupsBitsPerPixel = 1;
  header.cupsColorSpace = CUPS_CSPACE_K;
  header.cupsColorOrder = CUPS_ORDER_CHUNKED;
  header.cupsNumColors = 1;
  // What CUPS puts in every page header of the driver's PPD: one band of
  // the head's 24 rows, and the left margin of HWMargins (10.985 points).
  header.cupsRowCount = 24;
  header.Margins[0] = 11;
  header.Margins[1] = 0;
  header.cupsMediaType = unsigned(settings.media_type);
  strncpy(header.MediaType, MediaTypeChoice(settings.media_type), sizeof header.MediaType - 1);
  header.NumCopies = 1;
  return header;
}
