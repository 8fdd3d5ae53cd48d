// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// receipt-preview: shows what a printer byte stream would put on the paper
// of a 512-dot ESC/POS receipt printer, without a printer.
//
// Usage: receipt-preview [-o OUT.png] [-c MM] [FILE]
//
// Reads the stream from FILE or standard input, writes a picture of the
// paper to OUT.png (default: FILE with .png, or preview.png), and lists on
// standard output every event that a person at the counter would notice,
// with its byte offset.  -c sets the distance from the print head to the
// cutter, which a feed and cut moves the paper on by.  Exit status 1 when
// the stream holds a malformed or truncated command; what came before it is
// still drawn.  2 for a wrong command line.

#include <getopt.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "receipt_printer.h"

static const char kUsage[] =
    "Usage: receipt-preview [-o OUT.png] [-c MM] [FILE]\n"
    "Plays a printer byte stream (FILE, or standard input) on a model of a 512-dot\n"
    "ESC/POS receipt printer at 180 dpi, draws the paper into OUT.png (default:\n"
    "FILE with .png, or preview.png) and lists what a person at the counter would\n"
    "notice, with byte offsets.\n"
    "  -o, --output OUT.png  where to draw the paper\n"
    "  -c, --cutter MM       print head to cutter, in mm (default 13): a feed and\n"
    "                        cut moves the paper on by this much\n"
    "  -h, --help            show this text\n"
    "Exit status: 0, 1 for a malformed or truncated command, 2 for a wrong command line.\n";

[[noreturn]] static void Usage(int status) {
  fputs(kUsage, status == 0 ? stdout : stderr);
  exit(status);
}

int main(int argc, char* argv[]) {
  std::string output;
  double cutter_mm = ReceiptPrinter::kCutterDots * 25.4 / ReceiptPrinter::kDpi;
  static const option long_options[] = {{"output", required_argument, nullptr, 'o'},
                                        {"cutter", required_argument, nullptr, 'c'},
                                        {"help", no_argument, nullptr, 'h'},
                                        {nullptr, 0, nullptr, 0}};
  int option;
  while ((option = getopt_long(argc, argv, "o:c:h", long_options, nullptr)) != -1) {
    if (option == 'o') {
      output = optarg;
    } else if (option == 'c') {
      char* end = nullptr;
      cutter_mm = strtod(optarg, &end);
      if (end == optarg || *end || !(cutter_mm >= 0 && cutter_mm <= 100)) {
        fprintf(stderr, "receipt-preview: -c takes a distance of 0 to 100 mm, not %s\n", optarg);
        return 2;
      }
    } else {
      Usage(option == 'h' ? 0 : 2);
    }
  }
  if (argc - optind > 1) Usage(2);

  std::string stream;
  if (optind < argc) {
    std::ifstream in(argv[optind], std::ios::binary);
    if (!in) {
      fprintf(stderr, "receipt-preview: cannot open %s\n", argv[optind]);
      return 2;
    }
    stream.assign(std::istreambuf_iterator<char>(in), {});
    if (output.empty()) {
      output = argv[optind];
      size_t dot = output.rfind('.');
      if (dot != std::string::npos && output.find('/', dot) == std::string::npos) output.resize(dot);
      output += ".png";
    }
  } else {
    stream.assign(std::istreambuf_iterator<char>(std::cin), {});
    if (output.empty()) output = "preview.png";
  }

  ReceiptPrinter printer(int(std::lround(cutter_mm / 25.4 * ReceiptPrinter::kDpi)));
  printer.Play(stream);
  for (const ReceiptPrinter::Event& event : printer.events()) {
    printf("%8zu  %s\n", event.offset, event.text.c_str());
    if (event.error)
      fprintf(stderr, "receipt-preview: byte %zu: %s\n", event.offset, event.text.c_str());
  }
  png_file::Image paper = printer.Paper();
  try {
    png_file::Write(output, paper);
  } catch (const std::exception& e) {
    fprintf(stderr, "receipt-preview: %s\n", e.what());
    return 2;
  }
  printf("paper: %d x %d dots (%.1f x %.1f mm) in %s\n", paper.width, paper.height,
         paper.width * 25.4 / ReceiptPrinter::kDpi, paper.height * 25.4 / ReceiptPrinter::kDpi,
         output.c_str());
  return printer.failed() ? 1 : 0;
}
