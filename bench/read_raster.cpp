// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// read-raster: the floor for any raster filter.  Opens a CUPS raster
// stream (FILE or standard input) with libcups and reads every line of
// every page, doing nothing else.  It reads the input in 64 KiB blocks, as
// a filter that cares about its cost does; with --fd it leaves the reading
// to libcups's own descriptor reader, which makes one read(2) for every
// line.
//
// Usage: read-raster [--fd] [FILE]

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include <cups/raster.h>

struct Input {
  int fd;
  size_t next = 0, end = 0;
  unsigned char buffer[65536];
};

static ssize_t ReadBlock(void* ctx, unsigned char* buffer, size_t length) {
  Input* input = static_cast<Input*>(ctx);
  if (input->next == input->end) {
    ssize_t count = read(input->fd, input->buffer, sizeof input->buffer);
    if (count <= 0) return count;
    input->next = 0;
    input->end = size_t(count);
  }
  size_t count = std::min(length, input->end - input->next);
  memcpy(buffer, input->buffer + input->next, count);
  input->next += count;
  return ssize_t(count);
}

int main(int argc, char* argv[]) {
  bool libcups_reader = argc > 1 && strcmp(argv[1], "--fd") == 0;
  if (libcups_reader) argc--, argv++;
  int fd = argc > 1 ? open(argv[1], O_RDONLY) : 0;
  if (fd < 0) {
    perror("read-raster");
    return 1;
  }
  static Input input;
  input.fd = fd;
  cups_raster_t* ras = libcups_reader ? cupsRasterOpen(fd, CUPS_RASTER_READ)
                                      : cupsRasterOpenIO(ReadBlock, &input, CUPS_RASTER_READ);
  cups_page_header2_t header;
  std::vector<unsigned char> line;
  unsigned long lines = 0;
  while (ras && cupsRasterReadHeader2(ras, &header)) {
    line.resize(header.cupsBytesPerLine);
    for (unsigned y = 0; y < header.cupsHeight; y++, lines++)
      if (!cupsRasterReadPixels(ras, line.data(), header.cupsBytesPerLine)) break;
  }
  if (ras) cupsRasterClose(ras);
  fprintf(stderr, "DEBUG: read %lu lines\n", lines);
  return 0;
}
