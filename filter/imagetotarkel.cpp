// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// imagetotarkel: CUPS filter for PNG and JPEG pictures on the receipt
// printer.  It prints a logo or photo upright and at its own size (one dot
// a pixel at 180 dpi; 180 dpi when the picture says no resolution),
// centred on the print width, scaled down only when it is wider, on a page
// as long as the picture, and hands the page as CUPS raster to
// rastertotarkel, which makes every byte the printer gets.
//
// The page header comes from the PPD and the job's options as for any CUPS
// raster (resolution, media type, row count, margins); the job option ppi=N
// gives the picture's resolution where the file says none or a wrong one.
// When the PPD says the driver makes the copies (*cupsManualCopies: True),
// each copy is a page of its own.
//
// Usage: imagetotarkel job-id user title copies options [file]

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>

// The CUPS 1.2 PPD interfaces that turn the PPD's choices into a page
// header are deprecated in today's headers.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <cups/cups.h>
#include <cups/ppd.h>
#include <cups/raster.h>

#include "filter_chain.h"
#include "receipt_image.h"

// Reads the whole picture from the file or standard input.
static bool ReadPicture(int fd, std::string& bytes) {
  char buffer[65536];
  for (;;) {
    ssize_t count = read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return false;
    if (count == 0) return true;
    bytes.append(buffer, size_t(count));
  }
}

// The page header that the PPD and the job's options give, as CUPS's own
// raster filters make it.
static bool PageHeader(const char* job_options, cups_page_header2_t& header, bool& manual_copies,
                       double& ppi) {
  const char* path = getenv("PPD");
  ppd_file_t* ppd = path ? ppdOpenFile(path) : nullptr;
  if (!ppd) {
    fputs("ERROR: The printer's PPD file could not be read\n", stderr);
    return false;
  }
  ppdMarkDefaults(ppd);
  cups_option_t* options = nullptr;
  int num_options = cupsParseOptions(job_options, 0, &options);
  cupsMarkOptions(ppd, num_options, options);
  bool ok = cupsRasterInterpretPPD(&header, ppd, num_options, options, nullptr) == 0;
  if (!ok) fprintf(stderr, "ERROR: The PPD's page settings are unusable: %s\n", cupsRasterErrorString());
  manual_copies = ppd->manual_copies;
  // ppi=N, as CUPS's image filters take it: the picture's own resolution.
  if (const char* value = cupsGetOption("ppi", num_options, options)) ppi = atof(value);
  cupsFreeOptions(num_options, options);
  ppdClose(ppd);
  return ok && header.cupsWidth > 0 && header.cupsBytesPerLine > 0 && header.HWResolution[0] > 0 &&
         header.HWResolution[1] > 0;
}

int main(int argc, char* argv[]) {
  setbuf(stderr, nullptr);
  if (argc != 6 && argc != 7) {
    fputs("ERROR: imagetotarkel job-id user title copies options [file]\n", stderr);
    return 1;
  }
  int fd = argc == 7 ? open(argv[6], O_RDONLY | O_CLOEXEC) : 0;
  std::string bytes;
  if (fd < 0 || !ReadPicture(fd, bytes)) {
    fprintf(stderr, "ERROR: Unable to read the picture: %s\n", strerror(errno));
    return 1;
  }
  if (fd != 0) close(fd);

  receipt_image::Picture picture;
  try {
    picture = receipt_image::Decode(bytes);
  } catch (const std::exception& e) {
    fprintf(stderr, "ERROR: Unable to print the picture: %s\n", e.what());
    return 1;
  }
  bytes.clear();

  cups_page_header2_t header;
  bool manual_copies = false;
  double ppi = 0;
  if (!PageHeader(argv[5], header, manual_copies, ppi)) return 1;
  if (ppi > 0) picture.dpi_x = picture.dpi_y = ppi;

  // A page as long as the picture, at the printer's own resolution.
  const int print_width = int(header.cupsWidth);
  receipt_image::Placement place;
  try {
    place = receipt_image::Place(picture, print_width, int(header.HWResolution[0]), int(header.HWResolution[1]));
  } catch (const std::exception& e) {
    fprintf(stderr, "ERROR: Unable to print the picture: %s\n", e.what());
    return 1;
  }
  fprintf(stderr, "DEBUG: imagetotarkel: %d x %d pixels (%.0f x %.0f dpi) printed as %d x %d dots from dot %d\n",
          picture.width, picture.height, picture.dpi_x, picture.dpi_y, place.width, place.height, place.left);
  const std::vector<uint8_t> lines =
      receipt_image::Render(picture, place, print_width, int(header.cupsBytesPerLine));
  picture = {};
  header.cupsHeight = unsigned(place.height);
  header.PageSize[1] = unsigned((place.height * 72 + header.HWResolution[1] - 1) / header.HWResolution[1]);
  header.ImagingBoundingBox[1] = 0;
  header.ImagingBoundingBox[3] = header.PageSize[1];
  header.cupsPageSize[1] = float(header.PageSize[1]);
  header.cupsImagingBBox[1] = 0;
  header.cupsImagingBBox[3] = header.cupsPageSize[1];
  const int copies = argv[4][0] ? std::max(1, atoi(argv[4])) : 1;
  header.NumCopies = manual_copies ? 1 : unsigned(copies);
  const int pages = manual_copies ? copies : 1;

  const std::string rastertotarkel = filter_chain::FilterFolder() + "/rastertotarkel";
  filter_chain::Chain chain({{rastertotarkel, {argv[1], argv[2], argv[3], argv[4], argv[5]},
                              "application/vnd.cups-raster"}},
                            -1);
  cups_raster_t* raster = chain.Input() >= 0 ? cupsRasterOpen(chain.Input(), CUPS_RASTER_WRITE) : nullptr;
  for (int page = 0; raster && page < pages; page++) {
    if (!cupsRasterWriteHeader2(raster, &header)) break;
    const size_t length = header.cupsBytesPerLine;
    bool written = true;
    for (unsigned y = 0; written && y < header.cupsHeight; y++)
      written = cupsRasterWritePixels(raster, const_cast<unsigned char*>(&lines[y * length]), unsigned(length)) != 0;
    if (!written) break;  // the filter has stopped reading: cancelled or failed
  }
  if (raster) cupsRasterClose(raster);
  return chain.Wait();
}
