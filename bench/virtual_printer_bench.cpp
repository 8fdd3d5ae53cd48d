// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// tarkel-virtual-printer-bench: how fast the virtual printer takes a job
// in and draws it.
//
// Starts tarkel-virtual-printer (--speed 0, the default 4096-byte buffer)
// on a free port of 127.0.0.1, and sends it 5 m receipts that the filter
// made from CUPS raster: one of text-like rows (two thirds inked, blank gaps
// fed) and one inked on every row; and a 3 KB receipt of ESC/POS text, as a
// point-of-sale program sends it, with a barcode and a QR code.  For each
// it prints the medians of RUNS jobs: the bytes per second it took in (from
// the connection to its close), and the time from the job's last byte to
// the printer's close, to the .png and to the .json.
//
// Usage: tarkel-virtual-printer-bench [RUNS]

#include <sys/stat.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "harness.h"
#include "virtual_printer_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using harness::Page;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A 5 m receipt (35 433 rows at 180 dpi) through rastertotarkel.
std::string Receipt(bool every_row) {
  const Page page = harness::ReceiptPage(35433, every_row);
  harness::Result r = harness::RunFilter({.ppd = PPD_DIR "/tr80.ppd", .input = harness::WriteRaster({page})});
  if (r.status != 0) {
    fprintf(stderr, "the filter failed: %s\n", r.Err().c_str());
    exit(1);
  }
  return r.out;
}

// About 3 KB of text: a heading, 60 item lines, totals, a barcode and a
// QR code, and the cut.
std::string TextReceipt() {
  const std::string esc = "\x1B", gs = "\x1D";
  std::string r = esc + "@" + esc + "a\x01" + gs + "!\x11" + esc + "E\x01" + "CORNER BAKERY\n" + gs + "!" +
                  std::string(1, '\0') + esc + "E" + std::string(1, '\0') + "12 Main Street\n" + esc + "a" +
                  std::string(1, '\0');
  for (int i = 0; i < 60; i++) {
    char line[64];
    snprintf(line, sizeof line, "%-30s%8d.%02d\n", ("Item number " + std::to_string(i + 1)).c_str(), i % 17, i % 100);
    r += line;
  }
  r += esc + "E\x01" + gs + "!\x01" + "TOTAL                 123.45\n" + gs + "!" + std::string(1, '\0') + esc + "a\x01";
  r += gs + "H\x02" + gs + "k" + std::string(1, char(73)) + std::string(1, char(12)) + "{BRET-000123";
  const std::string qr = "https://example.com/r/000123";
  r += gs + "(k" + std::string(1, char(qr.size() + 3)) + std::string(1, '\0') + "1P0" + qr;
  r += gs + "(k" + std::string("\x03", 1) + std::string(1, '\0') + "1Q0";
  r += esc + "d\x04" + gs + "V\x42" + std::string(1, '\0');
  return r;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
  VirtualPrinterProcess printer;
  printer.Start();
  int number = 0;
  printf("%-34s %9s %12s %10s %10s %10s\n", "job", "bytes", "intake MB/s", "to close",
         "to .png", "to .json");
  for (int kind : {0, 1, 2}) {
    const std::string job = kind == 2 ? TextReceipt() : Receipt(kind == 1);
    std::vector<double> intake, to_close, to_png, to_json;
    for (int run = 0; run < runs; run++) {
      number++;
      RawConnection host(printer.port);
      const auto start = Clock::now();
      host.Send(job);
      host.EndOfData();
      const auto last_byte = Clock::now();
      host.WaitForClose(60);
      const auto closed = Clock::now();
      while (!Exists(printer.File(number, "png"))) std::this_thread::sleep_for(std::chrono::microseconds(200));
      const auto png = Clock::now();
      while (!Exists(printer.File(number, "json"))) std::this_thread::sleep_for(std::chrono::microseconds(200));
      const auto json = Clock::now();
      intake.push_back(job.size() / Seconds(closed - start) / 1e6);
      to_close.push_back(Seconds(closed - last_byte));
      to_png.push_back(Seconds(png - last_byte));
      to_json.push_back(Seconds(json - last_byte));
    }
    printf("%-34s %9zu %12.1f %8.3f s %8.3f s %8.3f s\n",
           kind == 2 ? "ESC/POS text receipt, 3 KB" : kind == 1 ? "ink on every row" : "text-like, blank gaps fed",
           job.size(), Median(intake),
           Median(to_close), Median(to_png), Median(to_json));
  }
  return 0;
}
