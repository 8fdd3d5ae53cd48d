// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0

#include "picture_pages.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

// The CUPS 1.2 PPD interfaces that turn the PPD's choices into a page
// header are deprecated in today's headers.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include "filter_chain.h"
#include "picture_page.h"

namespace picture_pages {

// Appends to bytes in blocks of up to 64 KiB until read returns 0. On an error, bytes keeps what
// had already come.
bool ReadJobFile(int argc, char* argv[], std::string& bytes) {
  const int fd = argc == 7 ? open(argv[6], O_RDONLY | O_CLOEXEC) : 0;
  if (fd < 0) return false;
  char buffer[65536];
  for (;;) {
    ssize_t count = read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      // close may change errno, which the caller prints, so the value from read is put back.
      const int error = errno;
      if (fd != 0) close(fd);
      errno = error;
      return count == 0;
    }
    bytes.append(buffer, size_t(count));
  }
}

// When the PPD cannot be read, the options stay unparsed and the result is empty apart from its
// defaults; imagetotarkel passes it to ClosePpd all the same.
JobPpd OpenPpd(const char* job_options) {
  JobPpd job;
  const char* path = getenv("PPD");
  job.ppd = path ? ppdOpenFile(path) : nullptr;
  if (!job.ppd) {
    fputs("ERROR: The printer's PPD file could not be read\n", stderr);
    return job;
  }
  // Defaults are marked first, so that the job's options replace them.
  ppdMarkDefaults(job.ppd);
  job.num_options = cupsParseOptions(job_options, 0, &job.options);
  cupsMarkOptions(job.ppd, job.num_options, job.options);
  return job;
}

void ClosePpd(JobPpd& job) {
  cupsFreeOptions(job.num_options, job.options);
  ppdClose(job.ppd);
  // Clears the freed pointers, so the caller's struct does not keep them.
  job = {};
}

bool PageHeader(const JobPpd& job, cups_page_header2_t& header) {
  if (cupsRasterInterpretPPD(&header, job.ppd, job.num_options, job.options, nullptr) != 0) {
    fprintf(stderr, "ERROR: The PPD's page settings are unusable: %s\n", cupsRasterErrorString());
    return false;
  }
  return header.cupsWidth > 0 && header.cupsBytesPerLine > 0 && header.HWResolution[0] > 0 &&
         header.HWResolution[1] > 0;
}

int Print(const char* program, const receipt_image::Picture& picture, cups_page_header2_t header,
          bool manual_copies, char* argv[], const std::string& options) {
  // A page as long as the picture, at the printer's own resolution.
  receipt_image::PicturePage sheet;
  // The page is made before the chain starts, so a picture that cannot be laid out starts no
  // process.
  try {
    sheet = receipt_image::MakePicturePage(picture, header);
  } catch (const std::exception& e) {
    fprintf(stderr, "ERROR: Unable to print the picture: %s\n", e.what());
    return 1;
  }
  const receipt_image::Placement& place = sheet.place;
  fprintf(stderr, "DEBUG: %s: %d x %d pixels (%.0f x %.0f dpi) printed as %d x %d dots from dot %d\n", program,
          picture.width, picture.height, picture.dpi_x, picture.dpi_y, place.width, place.height, place.left);
  header = sheet.header;
  const std::vector<uint8_t>& lines = sheet.lines;
  // An empty, zero or non-numeric count gives one copy. For "3", manual copies mean three pages
  // with NumCopies 1; otherwise it is one page with NumCopies 3.
  const int copies = argv[4][0] ? std::max(1, atoi(argv[4])) : 1;
  header.NumCopies = manual_copies ? 1 : unsigned(copies);
  const int pages = manual_copies ? copies : 1;

  const std::string rastertotarkel = filter_chain::FilterFolder() + "/rastertotarkel";
  // The -1 asks for an input pipe. As no host is given, the chain also ignores SIGPIPE in this
  // program, so a write after rastertotarkel has gone fails instead of ending the filter.
  filter_chain::Chain chain(
      {{rastertotarkel, {argv[1], argv[2], argv[3], argv[4], options}, "application/vnd.cups-raster"}}, -1);
  // Without a pipe raster stays null, no page is written, and Wait returns 1 for the stage that
  // never started.
  cups_raster_t* raster = chain.Input() >= 0 ? cupsRasterOpen(chain.Input(), CUPS_RASTER_WRITE) : nullptr;
  for (int page = 0; raster && page < pages; page++) {
    if (!cupsRasterWriteHeader2(raster, &header)) break;
    const size_t length = header.cupsBytesPerLine;
    bool written = true;
    // Row y starts at y * cupsBytesPerLine, so lines must hold cupsHeight rows of that length.
    for (unsigned y = 0; written && y < header.cupsHeight; y++)
      written = cupsRasterWritePixels(raster, const_cast<unsigned char*>(&lines[y * length]), unsigned(length)) != 0;
    // rastertotarkel has stopped reading: cancelled, or it failed and says why.
    if (!written) break;
  }
  // cupsRasterClose leaves the descriptor open. Wait closes it, which tells rastertotarkel that
  // the raster has ended, so the stream must be finished first.
  if (raster) cupsRasterClose(raster);
  return chain.Wait();
}

}  // namespace picture_pages
