// receipt-preview: shows what a printer byte stream would put on the paper
// of a 512-dot ESC/POS receipt printer, without a printer.
//
// Usage: receipt-preview [-o OUT.png] [FILE]
//
// Reads the stream from FILE or standard input, writes a picture of the
// paper to OUT.png (default: FILE with .png, or preview.png), and lists on
// standard output every event that a person at the counter would notice,
// with its byte offset.  Exit status 1 when the stream holds a malformed or
// truncated command; what came before it is still drawn.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "receipt_printer.h"

static void Usage() {
  fputs("Usage: receipt-preview [-o OUT.png] [FILE]\n", stderr);
  exit(2);
}

int main(int argc, char* argv[]) {
  std::string output;
  int option;
  while ((option = getopt(argc, argv, "o:h")) != -1) {
    if (option == 'o') output = optarg;
    else Usage();
  }
  if (argc - optind > 1) Usage();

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

  ReceiptPrinter printer;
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
