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

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "picture_pages.h"
#include "receipt_image.h"

int main(int argc, char* argv[]) {
  setbuf(stderr, nullptr);
  if (argc != 6 && argc != 7) {
    fputs("ERROR: imagetotarkel job-id user title copies options [file]\n", stderr);
    return 1;
  }
  std::string bytes;
  if (!picture_pages::ReadJobFile(argc, argv, bytes)) {
    fprintf(stderr, "ERROR: Unable to read the picture: %s\n", strerror(errno));
    return 1;
  }

  receipt_image::Picture picture;
  try {
    picture = receipt_image::Decode(bytes);
  } catch (const std::exception& e) {
    fprintf(stderr, "ERROR: Unable to print the picture: %s\n", e.what());
    return 1;
  }
  bytes.clear();

  picture_pages::JobPpd job = picture_pages::OpenPpd(argv[5]);
  cups_page_header2_t header;
  const bool usable = job.ppd && picture_pages::PageHeader(job, header);
  const bool manual_copies = job.ppd && job.ppd->manual_copies;
  // ppi=N, as CUPS's image filters take it: the picture's own resolution.
  if (const char* ppi = cupsGetOption("ppi", job.num_options, job.options); ppi && atof(ppi) > 0)
    picture.dpi_x = picture.dpi_y = atof(ppi);
  picture_pages::ClosePpd(job);
  if (!usable) return 1;
  return picture_pages::Print("imagetotarkel", picture, header, manual_copies, argv, argv[5]);
}
