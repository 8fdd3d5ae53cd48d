// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// texttotarkel: CUPS filter for plain text on the receipt printer: 42
// columns to the line, as the printer's own font prints them, at 8 lines
// to the inch, on one receipt however many lines the text has.
//
// It runs CUPS's own converters as the scheduler would for any text job,
// with these as the job's defaults (the job's own cpi, lpi and margins
// still win), and rastertotarkel last, which makes every byte the printer
// gets:  texttopdf | pdftopdf | gstoraster | rastertotarkel.
//
// Usage: texttotarkel job-id user title copies options [file]

#include <cstdio>
#include <string>
#include <vector>

#include "filter_chain.h"

// Set before the job's own options, which override them: 17 characters to
// the inch fit 42 columns in the 72 mm print width.
static const char kTextDefaults[] = "cpi=17 lpi=8 page-left=24 page-right=11 page-top=0 page-bottom=0";

int main(int argc, char* argv[]) {
  setbuf(stderr, nullptr);
  if (argc != 6 && argc != 7) {
    fputs("ERROR: texttotarkel job-id user title copies options [file]\n", stderr);
    return 1;
  }
  const std::string options = std::string(kTextDefaults) + " " + argv[5];
  const std::vector<std::string> args = {argv[1], argv[2], argv[3], argv[4], options};
  std::vector<std::string> first = args;
  if (argc == 7) first.push_back(argv[6]);

  const std::string folder = filter_chain::FilterFolder();
  filter_chain::Chain chain({{folder + "/texttopdf", first, "text/plain"},
                             {folder + "/pdftopdf", args, "application/pdf"},
                             {folder + "/gstoraster", args, "application/vnd.cups-pdf"},
                             {folder + "/rastertotarkel", args, "application/vnd.cups-raster"}},
                            0);
  return chain.Wait();
}
