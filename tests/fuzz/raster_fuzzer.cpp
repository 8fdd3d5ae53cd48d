// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// libFuzzer target: runs the filter's whole job on arbitrary bytes as the
// raster stream, with the receipt printer's PPD.  corpus/ holds real
// streams written by libcups: a receipt with a blank gap, pages in several
// raster modes and widths, a long blank run, and a stream cut short.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include <cups/raster.h>

#include "rastertotarkel.h"

// The filter's main, compiled under this name for the fuzzer.
int RasterToTarkelMain(int argc, char* argv[]);

// libcups gives a compressed stream's line the length its header says, up
// to 4 GiB, reads into a buffer twice that, and its "rest of the line is
// blank" code writes the whole line: a 3 KB input takes gigabytes, all of
// them libcups's (the filter reads a longer line than its 64 KiB buffer in
// pieces).  A page of longer lines than this ends the stream here, as a
// header libcups could not read; lines up to it are fuzzed, pieces and all.
// The fuzzer links with --wrap=cupsRasterReadHeader.
constexpr unsigned kLongestLine = 16u << 20;

extern "C" unsigned __real_cupsRasterReadHeader(cups_raster_t* ras, cups_page_header_t* header);
extern "C" unsigned __wrap_cupsRasterReadHeader(cups_raster_t* ras, cups_page_header_t* header) {
  return __real_cupsRasterReadHeader(ras, header) && header->cupsBytesPerLine <= kLongestLine;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("PPD", FUZZ_PPD, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = memfd_create("raster", MFD_CLOEXEC);
  if (fd < 0) return 0;
  for (size_t done = 0; done < size;) {
    ssize_t written = write(fd, data + done, size - done);
    if (written <= 0) break;
    done += size_t(written);
  }
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  std::string args[] = {"rastertotarkel", "1", "fuzz", "fuzz", "1", "Beep=1 StartCD=3", path};
  char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(),
                  args[4].data(), args[5].data(), args[6].data(), nullptr};

  // Every run starts as a new filter process would.
  EjectPage = DotBytes = CutType = Model = ypos = 0;
  Resolution = 0;
  Cancelled = 0;
  RasterToTarkelMain(7, argv);
  close(fd);
  return 0;
}
