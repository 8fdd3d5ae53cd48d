// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// The printer's bytes that the tests expect, written out as the printer
// reads them.
#pragma once

#include <string>

#include "harness.h"

namespace expect {

using harness::Bytes;
using harness::Repeat;

// ESC = 1, ESC R 0, ESC t 16, ESC c 3 4, ESC c 4 0, GS P 180 180, ESC b 1,
// ESC 2, NUL.
inline const std::string kPrinterStart =
    Bytes({0x1B, 0x3D, 0x01, 0x1B, 0x52, 0x00, 0x1B, 0x74, 0x10, 0x1B, 0x63, 0x33, 0x04, 0x1B,
           0x63, 0x34, 0x00, 0x1D, 0x50, 0xB4, 0xB4, 0x1B, 0x62, 0x01, 0x1B, 0x32, 0x00});
inline const std::string kUpsideDown = Bytes({0x1B, 0x7B, 0x41});
inline const std::string kReset = Bytes({0x1B, 0x40});
inline const std::string kFeedAndCut =
    Bytes({0x00, 0x1B, 0x33, 0x00, 0x00, 0x0A, 0x1D, 0x56, 0x42, 0x00, 0x1B, 0x32});
inline const std::string kFeedNoCut =
    Bytes({0x00, 0x1B, 0x33, 0x00, 0x00, 0x0A, 0x1B, 0x4A, 0xEE, 0x1B, 0x32});
inline const std::string kLineFeed = Bytes({0x00, 0x0A});
inline const std::string kNoBeep = Bytes({0x00});
inline const std::string kBeep = Bytes({0x1E});

// Job end by media type 0 to 5.
inline std::string CutCommand(int media_type) {
  switch (media_type) {
    case 2: case 4: return kFeedNoCut;
    case 3: return kLineFeed;
    default: return kFeedAndCut;
  }
}

// ESC p: drawer 1 on pin 2, drawer 2 on pin 5, on time 50 ms x (pulse + 1).
inline std::string DrawerKick(int drawer, int pulse) {
  return Bytes({0x1B, 0x70, drawer - 1, 25 * (pulse + 1), 0xFF});
}

// ESC J 0 and GS v 0 for a band of rows rows in raster mode mode.
inline std::string BandHeader(int mode, int rows) {
  int width = (mode == 1 || mode == 3) ? 0x20 : 0x40;
  return Bytes({0x1B, 0x4A, 0x00, 0x1D, 0x76, 0x30, mode, width, 0x00, rows, 0x00});
}

// ESC J n.
inline std::string Feed(int units) { return Bytes({0x1B, 0x4A, units}); }

// The job end without drawer kicks: buzzer, feed command, reset.
inline std::string JobEnd(int beep = 0, int media_type = 0) {
  return (beep ? kBeep : kNoBeep) + CutCommand(media_type) + kReset;
}

// DLE EOT 1 to 4: the printer's real-time status, answered at once.
inline const std::string kRealTimeQueries = Bytes({0x10, 0x04, 1, 0x10, 0x04, 2, 0x10, 0x04, 3, 0x10, 0x04, 4});
// GS r 1: the paper sensor, answered once everything before it has printed.
inline const std::string kAskAfterPrinting = Bytes({0x1D, 0x72, 1});
// GS a 15 and GS a 0: automatic status back for drawer, online and
// offline, errors and paper sensor, on and off.
inline const std::string kAutomaticStatusOn = Bytes({0x1D, 0x61, 0x0F});
inline const std::string kAutomaticStatusOff = Bytes({0x1D, 0x61, 0x00});

// The real-time queries asked rounds times; the rounds a stream begins
// with.
inline std::string Queries(int rounds) {
  std::string asked;
  for (int i = 0; i < rounds; i++) asked += kRealTimeQueries;
  return asked;
}
inline int RoundsAsked(const std::string& stream) {
  int rounds = 0;
  while (stream.compare(rounds * kRealTimeQueries.size(), kRealTimeQueries.size(), kRealTimeQueries) == 0) rounds++;
  return rounds;
}

// A job as a printer whose status the filter follows receives it: the
// real-time queries, asked rounds times before the job, automatic status
// back on, the job, then GS r and the real-time queries behind its last
// command, and automatic status back off before its closing reset.
inline std::string WithStatus(const std::string& job, int rounds = 1) {
  const std::string body = job.substr(0, job.size() - kReset.size());
  return Queries(rounds) + kAutomaticStatusOn + body + kAskAfterPrinting + kRealTimeQueries + kAutomaticStatusOff + kReset;
}

}  // namespace expect
