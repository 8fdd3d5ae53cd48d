// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// texttotarkel: CUPS filter for plain text on the receipt printer: 42
// columns to the line, as the printer's own font prints them, at 8 lines
// to the inch, on one receipt however many lines the text has.
//
// It runs CUPS's own converters as the scheduler would for any text job,
// with 17 characters and 8 lines to the inch and margins that centre 42
// columns as the job's defaults (the job's own cpi, lpi and margins still
// win), and rastertotarkel last, which makes every byte the printer gets:
// texttopdf | pdftopdf | gstoraster | rastertotarkel.  The printer
// application runs the same chain for a text job.
//
// Usage: texttotarkel job-id user title copies options [file]

#include <cstdio>
#include <string>
#include <vector>

#include "filter_chain.h"

int main(int argc, char* argv[]) {
  setbuf(stderr, nullptr);
  if (argc != 6 && argc != 7) {
    fputs("ERROR: texttotarkel job-id user title copies options [file]\n", stderr);
    return 1;
  }
  const std::string folder = filter_chain::FilterFolder();
  filter_chain::Chain chain(filter_chain::DocumentStages("text/plain", folder, folder,
                                                         {argv[1], argv[2], argv[3], argv[4], argv[5]},
                                                         argc == 7 ? argv[6] : ""),
                            0);
  return chain.Wait();
}
