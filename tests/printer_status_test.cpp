// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// The printer's status as the driver reads it: the answers to DLE EOT and
// GS r and the blocks of automatic status back, bit for bit, turned into
// printer-state-reasons and words; and the filter on descriptors that
// carry no printer's answers, which prints as it always has.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expect.h"
#include "harness.h"
#include "printer_status.h"

using namespace harness;
using namespace expect;

namespace {

// The reasons as a list of their keywords, in the order of their bits.
std::string Keywords(unsigned reasons) {
  std::string list;
  for (unsigned bit = 1; bit & printer_status::kAllReasons; bit <<= 1)
    if (reasons & bit)
      list += (list.empty() ? "" : ",") + std::string(printer_status::ReasonKeyword(printer_status::Reason(bit)));
  return list;
}

TEST(StatusReader, TurnsThePrintersAnswersIntoReasonsAndWords) {
  struct Case {
    const char* name;
    int rounds;            // of DLE EOT 1 to 4 asked
    int after_printing;    // GS r asked
    std::string bytes;     // what the printer sent back
    const char* reasons;
    bool ready;
    const char* message;
    size_t due;            // real-time answers still due
  };
  const std::vector<Case> cases = {
      {"ready", 1, 0, Bytes({0x12, 0x12, 0x12, 0x12}), "", true, "", 0},
      {"paper out", 1, 0, Bytes({0x1A, 0x32, 0x12, 0x72}), "media-empty-error", false, "Waiting for paper", 0},
      {"stopped at the paper end, the sensor not saying so", 1, 0, Bytes({0x1A, 0x32, 0x12, 0x12}),
       "media-empty-error", false, "Waiting for paper", 0},
      {"paper near its end", 1, 0, Bytes({0x12, 0x12, 0x12, 0x1E}), "media-low-report", true, "", 0},
      {"cover open", 1, 0, Bytes({0x1A, 0x16, 0x12, 0x12}), "cover-open-error", false, "Printer cover is open", 0},
      {"cover open, paper out, drawer open", 1, 0, Bytes({0x1E, 0x36, 0x12, 0x72}),
       "media-empty-error,cover-open-error,tarkel-drawer-open-report", false, "Printer cover is open", 0},
      {"drawer open", 1, 0, Bytes({0x16, 0x12, 0x12, 0x12}), "tarkel-drawer-open-report", true, "", 0},
      {"cutter error", 1, 0, Bytes({0x1A, 0x52, 0x1A, 0x12}), "other-error", false,
       "Printer error: the cutter is stuck", 0},
      {"head too hot", 1, 0, Bytes({0x1A, 0x52, 0x52, 0x12}), "other-error", false,
       "Print head is too hot: waiting for it to cool down", 0},
      {"unrecoverable error", 1, 0, Bytes({0x1A, 0x52, 0x32, 0x12}), "other-error", false,
       "Printer error: switch the printer off and on again", 0},
      {"an error it does not name", 1, 0, Bytes({0x1A, 0x52, 0x12, 0x12}), "other-error", false, "Printer error", 0},
      {"fed by the button", 1, 0, Bytes({0x1A, 0x1A, 0x12, 0x12}), "offline-report", false,
       "Paper is being fed by the button", 0},
      {"offline for no cause it tells", 1, 0, Bytes({0x1A, 0x12, 0x12, 0x12}), "offline-report", false,
       "Printer is offline", 0},
      {"answers still coming: none counts yet", 1, 0, Bytes({0x1A, 0x32}), "", true, "", 2},
      {"two rounds: the later one counts", 2, 0, Bytes({0x1A, 0x32, 0x12, 0x72, 0x12, 0x12, 0x12, 0x12}), "",
       true, "", 0},
      {"answers nobody asked for", 0, 0, Bytes({0x1A, 0x32, 0x12, 0x72}), "", true, "", 0},
      // Automatic status back.
      {"block: ready", 0, 0, Bytes({0x10, 0x00, 0x00, 0x00}), "", true, "", 0},
      {"block: paper out", 0, 0, Bytes({0x18, 0x00, 0x0C, 0x00}), "media-empty-error", false, "Waiting for paper", 0},
      {"block: near its end", 0, 0, Bytes({0x10, 0x00, 0x03, 0x00}), "media-low-report", true, "", 0},
      {"block: cover open", 0, 0, Bytes({0x38, 0x00, 0x00, 0x00}), "cover-open-error", false,
       "Printer cover is open", 0},
      {"block: drawer open", 0, 0, Bytes({0x14, 0x00, 0x00, 0x00}), "tarkel-drawer-open-report", true, "", 0},
      {"block: cutter error", 0, 0, Bytes({0x18, 0x08, 0x00, 0x00}), "other-error", false,
       "Printer error: the cutter is stuck", 0},
      {"block: fed by the button", 0, 0, Bytes({0x58, 0x00, 0x00, 0x00}), "offline-report", false,
       "Paper is being fed by the button", 0},
      {"blocks: the last one counts", 0, 0, Bytes({0x18, 0x00, 0x0C, 0x00, 0x10, 0x00, 0x00, 0x00}), "", true, "",
       0},
      {"a block among the real-time answers takes none of them", 1, 0,
       Bytes({0x1A, 0x18, 0x00, 0x0C, 0x00, 0x32, 0x12, 0x72}), "media-empty-error", false, "Waiting for paper", 0},
      {"a block cut short by answers", 1, 0, Bytes({0x18, 0x00, 0x12, 0x12, 0x12, 0x12}), "", true, "", 0},
      {"a block not yet whole", 0, 0, Bytes({0x18, 0x00, 0x0C}), "", true, "", 0},
      // GS r 1.
      {"GS r: paper out", 0, 1, Bytes({0x0C}), "media-empty-error", false, "Waiting for paper", 0},
      {"GS r: near its end", 0, 1, Bytes({0x03}), "media-low-report", true, "", 0},
      {"a lone byte with no GS r asked", 0, 0, Bytes({0x0C}), "", true, "", 0},
      {"XON, XOFF and other bytes", 1, 0, Bytes({0x11, 0x13, 0xFF, 0x80, 0x12, 0x12, 0x12, 0x12}), "", true, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    printer_status::Reader reader;
    for (int i = 0; i < c.rounds; i++) reader.AskedRealTimeStatus();
    for (int i = 0; i < c.after_printing; i++) reader.AskedAfterPrinting();
    reader.Take(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size());
    EXPECT_EQ(Keywords(reader.status().Reasons()), c.reasons);
    EXPECT_EQ(reader.status().Ready(), c.ready);
    EXPECT_EQ(reader.status().Message(), c.message);
    EXPECT_EQ(reader.AnswersDue(), c.due);
    EXPECT_TRUE(reader.AllPrinted());
  }
}

// In pieces as they come, the answers give what they give whole, and Take
// tells when the status changed.
TEST(StatusReader, TakesTheBytesInPieces) {
  const std::string bytes = Bytes({0x1A, 0x32, 0x18, 0x00, 0x0C, 0x00, 0x12, 0x72, 0x10, 0x00, 0x00, 0x00});
  printer_status::Reader whole;
  whole.AskedRealTimeStatus();
  whole.Take(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  printer_status::Reader pieces;
  pieces.AskedRealTimeStatus();
  std::vector<bool> changed;
  for (char c : bytes) changed.push_back(pieces.Take(reinterpret_cast<const unsigned char*>(&c), 1));
  EXPECT_TRUE(pieces.status() == whole.status());
  EXPECT_EQ(pieces.blocks(), 2u);
  // The block's last byte (paper out), the round's last answer (stopped
  // at the paper end), the ready block's last byte.
  EXPECT_EQ(changed,
            std::vector<bool>({false, false, false, false, false, true, false, true, false, false, false, true}));
}

// The scheduler gives the filters of a queue without a backend (a file:
// device) a back channel and a side channel whose other ends are closed:
// the side channel refuses the request at once, with a SIGPIPE that must
// not end the job, and the job's bytes are those of any other.
TEST(StatusWithoutAPrinter, ClosedChannelsPrintTheJobAsAlways) {
  Page page = UniformPage(30, Repeat(0x5A, 64));
  const std::string raster = WriteRaster({page});
  const Result plain = RunFilter({.options = "StartCD=1", .ppd = PPD_DIR "/tr80.ppd", .input = raster});
  ASSERT_EQ(plain.status, 0) << plain.Err();
  const Result r =
      RunFilter({.options = "StartCD=1", .ppd = PPD_DIR "/tr80.ppd", .input = raster, .closed_channels = true});
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0) << r.Err();
  EXPECT_EQ(Hex(r.out), Hex(plain.out));
  EXPECT_EQ(r.err, plain.err);
  EXPECT_LT(r.seconds, 5) << "it waited for a backend that is not there";
}

}  // namespace
