// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// The printer model's ESC/POS as point-of-sale programs send it: every
// command taken whole, text cells in their places and sizes, code pages,
// barcodes and QR codes read back from the picture by zbarimg, bit images
// and stored graphics.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "harness.h"
#include "png_file.h"
#include "receipt_printer.h"

using namespace harness;

namespace {

const std::string kEsc = "\x1B", kGs = "\x1D";

// The inked box of a picture: left, top, right and bottom (exclusive).
struct Box {
  int left = 0, top = 0, right = 0, bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool operator==(const Box&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Box& b) {
  return out << b.width() << " x " << b.height() << " at " << b.left << "," << b.top;
}

Box Ink(const png_file::Image& paper, int from_row = 0, int to_row = -1) {
  Box box{paper.width, paper.height, 0, 0};
  if (to_row < 0) to_row = paper.height;
  for (int y = from_row; y < to_row; y++)
    for (int x = 0; x < paper.width; x++)
      if (paper.Get(x, y))
        box.left = std::min(box.left, x), box.top = std::min(box.top, y), box.right = std::max(box.right, x + 1),
        box.bottom = std::max(box.bottom, y + 1);
  return box.right ? box : Box{};
}

struct Played {
  png_file::Image paper;
  std::vector<ReceiptPrinter::Event> events;
  bool failed;
  // The events' texts, one a line, with their offsets.
  std::string Events() const {
    std::string text;
    for (const auto& e : events) text += std::to_string(e.offset) + " " + e.text + (e.error ? " (error)" : "") + "\n";
    return text;
  }
  bool Says(const std::string& words) const { return Events().find(words) != std::string::npos; }
};

Played Play(const std::string& stream) {
  ReceiptPrinter printer;
  printer.Play(stream);
  return {printer.Paper(), printer.events(), printer.failed()};
}

// GS ( k with its length.
std::string TwoD(int cn, int fn, const std::string& rest) {
  const size_t length = rest.size() + 2;
  return kGs + "(k" + Bytes({int(length & 0xFF), int(length >> 8), cn, fn}) + rest;
}

// What zbarimg reads from the paper, one symbol a line as TYPE:DATA.
std::string Decoded(const png_file::Image& paper) {
  TempDir dir;
  const std::string png = dir.path() + "/paper.png";
  png_file::Write(png, paper);
  // UPC-A and UPC-E as themselves, not as the EAN-13 that holds them.
  Result r = RunFilter({.args = std::vector<std::string>{"-q", "-Supca.enable", "-Supce.enable", png},
                        .program = "/usr/bin/zbarimg"});
  return r.out;
}

// A printable stream and the marker that shows it was read on correctly.
const std::string kMarker = "MARK\n";

// Every command takes its whole length: nothing of its parameters or data
// acts, and the text after it prints as the first line.
TEST(Commands, EachIsTakenWhole) {
  struct Case {
    const char* name;
    std::string command;
  };
  const std::string lf_data = Repeat(0x0A, 30) + Repeat(0x0C, 30) + Repeat(0x1B, 6);
  const std::vector<Case> cases = {
      {"GS k CODE128 whose length is a form feed", kGs + "k" + Bytes({73, 0x0C}) + "{B" + Repeat(0x0C, 10)},
      {"GS k NUL-terminated", kGs + "k" + Bytes({4}) + "A12" + Bytes({0})},
      {"ESC * 33 of 100 columns", kEsc + "*" + Bytes({33, 100, 0}) + Repeat(0x0C, 300)},
      {"ESC * 0 of 3 columns", kEsc + "*" + Bytes({0, 3, 0}) + Repeat(0x0A, 3)},
      {"GS ( k with line feeds in its data", TwoD(49, 80, "0" + lf_data)},
      {"GS ( L function 112", kGs + "(L" + Bytes({10 + 2, 0, 48, 112, 48, 1, 1, 49, 16, 0, 1, 0, 0x0A, 0x0C})},
      {"GS 8 L with a 32-bit length", kGs + "8L" + Bytes({4, 0, 0, 0, 48, 112, 0x0A, 0x0C})},
      {"GS ( E: another function, skipped by its length", kGs + "(E" + Bytes({3, 0, 0x0A, 0x0A, 0x0A})},
      {"GS 8 X: skipped by its length", kGs + "8X" + Bytes({2, 0, 0, 0, 0x0A, 0x0C})},
      {"ESC ( A", kEsc + "(A" + Bytes({4, 0, 0x30, 0x0A, 0x0A, 0x0A})},
      {"ESC D with stops that are line feeds", kEsc + "D" + Bytes({10, 12, 20, 0})},
      {"ESC & user characters", kEsc + "&" + Bytes({3, 65, 66, 2}) + Repeat(0x0A, 6) + Bytes({1}) + Repeat(0x0C, 3)},
      {"FS q one NV image", "\x1C" "q" + Bytes({1, 1, 0, 1, 0}) + Repeat(0x0A, 8)},
      {"FS p of an image never stored", "\x1C" "p" + Bytes({1, 0})},
      {"GS * and GS /", kGs + "*" + Bytes({1, 1}) + Repeat(0x0A, 8) + kGs + "/" + Bytes({0})},
      {"ESC Z: another family's 2D code", kEsc + "Z" + Bytes({0, 0x4C, 0, 3, 0}) + Bytes({0x0A, 0x0A, 0x0A})},
      {"GS Z", kGs + "Z" + Bytes({2})},
      {"ESC B: another family's buzzer", kEsc + "B" + Bytes({0x0A, 0x0A})},
      {"DLE DC4 1: a drawer pulse", "\x10\x14" + Bytes({1, 0, 0x0A})},
      {"DLE DC4 8", "\x10\x14" + Bytes({8, 1, 3, 20, 1, 6, 2, 8})},
      {"DLE EOT 7 takes one more byte", "\x10\x04" + Bytes({7, 0x0A})},
      {"DLE ENQ", "\x10\x05" + Bytes({0x0A})},
      {"GS I", kGs + "I" + Bytes({0x0A})},
      {"ESC c 3", kEsc + "c" + Bytes({0x33, 0x0C})},
      {"ESC W page area", kEsc + "W" + Repeat(0x0A, 8)},
      {"FS S Kanji spacing", "\x1C" "S" + Bytes({0x0A, 0x0A})},
      {"GS V 65 n", kGs + "V" + Bytes({65, 0x0A})},
      {"GS v 0 with a line feed in its data", kGs + "v0" + Bytes({0, 1, 0, 1, 0, 0x0A})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Played p = Play(c.command + kMarker);
    EXPECT_FALSE(p.failed) << p.Events();
    EXPECT_TRUE(p.Says(" text 'MARK', font A, 1x1\n")) << p.Events();
    EXPECT_FALSE(p.Says("unknown")) << p.Events();
    int feeds = 0;
    for (const auto& e : p.events) feeds += e.text.find("line feed") != std::string::npos ||
                                            e.text.find("form feed") != std::string::npos;
    EXPECT_EQ(feeds, 1) << p.Events();
  }
}

// A command that is not this printer's is one event with its offset and
// the bytes skipped; one that the job's end cuts off is an error.
TEST(Commands, UnknownAndCutOff) {
  struct Case {
    const char* name;
    std::string stream;
    const char* event;
    bool error;
  };
  const std::vector<Case> cases = {
      {"an unknown ESC command", "A\n" + kEsc + "z", "2 unknown command ESC z, 2 bytes skipped", false},
      {"a GS ( k cut off in its data", "A\n" + TwoD(49, 80, "0abc").substr(0, 8),
       "2 GS ( k ends inside its parameters, after 8 of its 11 bytes", true},
      {"ESC * cut off", "A\n" + kEsc + "*" + Bytes({33, 10, 0}) + Repeat(0, 5), "2 ESC * ends inside", true},
      {"GS k cut off before its NUL", "A\n" + kGs + "k" + Bytes({4}) + "ABC", "2 GS k ends inside", true},
      {"GS 8 L far longer than the job", "A\n" + kGs + "8L" + Bytes({0, 0, 0, 1, 48, 112}),
       "2 GS 8 L of 16777223 bytes is larger than the printer's memory", true},
      {"FS p of an image never stored", "\x1C" "p" + Bytes({1, 0}), "0 FS p 1: no NV image 1 stored", false},
      {"BEL", "\x07", "0 BEL: a buzzer of another printer family", false},
      {"GS Z", kGs + "Z" + Bytes({0}), "0 GS Z (3 bytes): another printer family's 2D code", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Played p = Play(c.stream);
    EXPECT_TRUE(p.Says(c.event)) << p.Events();
    EXPECT_EQ(p.failed, c.error) << p.Events();
  }
}

// A character's cell, reversed so that all of it is ink: its size and
// place for fonts, sizes, spacing, margins, positions and alignment.
TEST(Text, CellsInTheirPlacesAndSizes) {
  struct Case {
    const char* name;
    std::string setup, text;
    Box cells;
  };
  const std::string reverse = kGs + "B" + Bytes({1});
  const std::vector<Case> cases = {
      {"font A", "", "W", {0, 0, 12, 24}},
      {"font B", kEsc + "M" + Bytes({1}), "W", {0, 0, 9, 17}},
      {"2x2 W", kGs + "!" + Bytes({0x11}), "W", {0, 0, 24, 48}},
      {"8x8", kGs + "!" + Bytes({0x77}), "W", {0, 0, 96, 192}},
      {"3 wide, font B", kEsc + "M" + Bytes({1}) + kGs + "!" + Bytes({0x20}), "WW", {0, 0, 54, 17}},
      {"ESC ! double width and height", kEsc + "!" + Bytes({0x30}), "W", {0, 0, 24, 48}},
      {"ESC SP 3", kEsc + " " + Bytes({3}), "WWW", {0, 0, 45, 24}},
      {"GS L 40", kGs + "L" + Bytes({40, 0}), "W", {40, 0, 52, 24}},
      {"ESC $ 100", kEsc + "$" + Bytes({100, 0}), "W", {100, 0, 112, 24}},
      {"ESC \\ -4 after 2 characters", "", "WW" + kEsc + "\\" + Bytes({0xFC, 0xFF}) + "W", {0, 0, 32, 24}},
      {"centred", kEsc + "a" + Bytes({1}), "ABCD", {232, 0, 280, 24}},
      {"right", kEsc + "a" + Bytes({2}), "ABCD", {464, 0, 512, 24}},
      {"centred in GS L 100 GS W 200",
       kEsc + "a" + Bytes({1}) + kGs + "L" + Bytes({100, 0}) + kGs + "W" + Bytes({200, 0}), "ABCD",
       {176, 0, 224, 24}},
      {"a tab to the 8th character", "", "A\tB", {0, 0, 108, 24}},
      {"ESC D 3 then a tab", kEsc + "D" + Bytes({3, 0}), "A\tB", {0, 0, 48, 24}},
      {"rotated 90 degrees", kEsc + "V" + Bytes({1}), "W", {0, 0, 24, 12}},
      {"mixed sizes stand on one line", "", "W" + kGs + "!" + Bytes({0x01}) + "W", {0, 0, 24, 48}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Played p = Play(reverse + c.setup + c.text + "\n");
    EXPECT_EQ(Ink(p.paper), c.cells) << p.Events();
  }
}

// 42 characters of font A or 56 of font B fill a line; one more goes onto
// the next, one line spacing further down.
TEST(Text, WrapsAtThePrintWidth) {
  for (const auto& [font, per_line, height] : std::vector<std::tuple<int, int, int>>{{0, 42, 24}, {1, 56, 17}}) {
    SCOPED_TRACE(font ? "font B" : "font A");
    const std::string setup = kGs + "B" + Bytes({1}) + kEsc + "M" + Bytes({font});
    const Played full = Play(setup + std::string(per_line, 'X') + "\n");
    EXPECT_EQ(Ink(full.paper).height(), height);
    const Played over = Play(setup + std::string(per_line + 1, 'X') + "\n");
    EXPECT_EQ(Ink(over.paper, 30), (Box{0, 30, font ? 9 : 12, 30 + height})) << over.Events();
    EXPECT_TRUE(over.Says("line full, fed")) << over.Events();
  }
}

// Bold widens each stroke by a dot, underline draws 1 or 2 rows under the
// cell and its spacing, upside down turns the line about the paper's
// middle.
TEST(Text, Styles) {
  auto ink = [](const png_file::Image& paper) {
    long dots = 0;
    for (uint8_t v : paper.grey) dots += v < 128;
    return dots;
  };
  const Played plain = Play("I\n"), bold = Play(kEsc + "E" + Bytes({1}) + "I\n");
  const Played strike = Play(kEsc + "G" + Bytes({1}) + "I\n");
  EXPECT_GT(ink(bold.paper), ink(plain.paper));
  EXPECT_EQ(ink(strike.paper), ink(bold.paper));
  for (int dots : {1, 2}) {
    const Played line = Play(kEsc + "-" + Bytes({dots}) + kEsc + " " + Bytes({2}) + "  \n");
    EXPECT_EQ(Ink(line.paper), (Box{0, 24 - dots, 28, 24})) << line.Events();
  }
  const Played turned = Play(kEsc + "{" + Bytes({1}) + kGs + "B" + Bytes({1}) + "AB\n");
  EXPECT_EQ(Ink(turned.paper), (Box{488, 0, 512, 24})) << turned.Events();
  EXPECT_TRUE(turned.Says("text 'AB', font A, 1x1, reverse, upside down")) << turned.Events();
  const Played words = Play(kEsc + "a" + Bytes({1}) + kGs + "!" + Bytes({0x11}) + kEsc + "E" + Bytes({1}) +
                            "CORNER BAKERY\n");
  EXPECT_TRUE(words.Says("9 text 'CORNER BAKERY', font A, 2x2, bold, centred")) << words.Events();
  // The centred line's ink is centred within a dot or two.
  const Box box = Ink(words.paper);
  EXPECT_LE(std::abs((box.left + box.right) - 512), 4) << box;
}

// ESC t's code pages through iconv, ESC R's national characters; a byte
// that the page does not map prints the substitute and is no error.
TEST(Text, CodePagesAndInternationalSets) {
  struct Case {
    const char* name;
    std::string stream;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"PC437", "\x82\x9C", "text '\xC3\xA9\xC2\xA3'"},
      {"PC858's euro", kEsc + "t" + Bytes({19}) + "\xD5", "text '\xE2\x82\xAC'"},
      {"PC866", kEsc + "t" + Bytes({17}) + "\x80", "text '\xD0\x90'"},
      {"WPC1252", kEsc + "t" + Bytes({16}) + "\x80\xE9", "text '\xE2\x82\xAC\xC3\xA9'"},
      {"PC852", kEsc + "t" + Bytes({18}) + "\xA5", "text '\xC4\x85'"},
      {"ESC R Germany", kEsc + "R" + Bytes({2}) + "@[", "text '\xC2\xA7\xC3\x84'"},
      {"ESC R UK", kEsc + "R" + Bytes({3}) + "#", "text '\xC2\xA3'"},
      {"unmapped in WPC1252", kEsc + "t" + Bytes({16}) + "\x81", "text '\xEF\xBF\xBD'"},
      {"a page without a table", kEsc + "t" + Bytes({20}) + "\xA1", "text '\xEF\xBF\xBD'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Played p = Play(c.stream + "\n");
    EXPECT_TRUE(p.Says(c.text)) << p.Events();
    EXPECT_FALSE(p.failed);
    EXPECT_GT(Ink(p.paper).width(), 0);
  }
}

// Each symbology as the printer draws it, read back by zbarimg.
TEST(Codes, BarcodesReadBackWithTheirData) {
  struct Case {
    int m;
    std::string data;
    const char* read;  // TYPE:DATA as zbarimg says
  };
  const std::vector<Case> cases = {
      {65, "01234567890", "UPC-A:012345678905"},       {0, "01234567890", "UPC-A:012345678905"},
      {66, "0123456", "UPC-E:01234565"},               {67, "400638133393", "EAN-13:4006381333931"},
      {2, "4006381333931", "EAN-13:4006381333931"},    {68, "9638507", "EAN-8:96385074"},
      {69, "TARKEL-39", "CODE-39:TARKEL-39"},          {4, "*ABC123*", "CODE-39:ABC123"},
      {70, "12345678", "I2/5:12345678"},               {71, "A40156B", "Codabar:A40156B"},
      {72, "CODE93", "CODE-93:CODE93"},                {73, "{BRET-000123", "CODE-128:RET-000123"},
      {73, "{BNo.{C" + Bytes({12, 34, 56}), "CODE-128:No.123456"},
      {73, "{A" + std::string("AB{{") , "CODE-128:AB{"},  {79, "AUTO 128", "CODE-128:AUTO 128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.m) + " " + c.data);
    const std::string command = c.m < 65 ? kGs + "k" + Bytes({c.m}) + c.data + Bytes({0})
                                         : kGs + "k" + Bytes({c.m, int(c.data.size())}) + c.data;
    const Played p = Play(kEsc + "a" + Bytes({1}) + kGs + "H" + Bytes({2}) + kGs + "w" + Bytes({2}) + kGs + "h" +
                          Bytes({80}) + kEsc + "J" + Bytes({40}) + command + kEsc + "J" + Bytes({40}));
    EXPECT_EQ(Decoded(p.paper), std::string(c.read) + "\n") << p.Events();
    EXPECT_FALSE(p.failed) << p.Events();
  }
  // The module width and height of GS w and GS h, the text below.
  const Played p = Play(kGs + "H" + Bytes({2}) + kGs + "w" + Bytes({3}) + kGs + "h" + Bytes({100}) + kGs + "k" +
                        Bytes({73, 12}) + "{BRET-000123");
  EXPECT_TRUE(p.Says("9 CODE128 'RET-000123', HRI below, 123 modules, module 3 dots, 100 dots high")) << p.Events();
  const Box bars = Ink(p.paper, 0, 100);
  EXPECT_EQ(bars.width(), 123 * 3) << bars;
  EXPECT_GT(Ink(p.paper, 100).height(), 10);         // the text
  // Wider than the paper: not printed, an event.
  const Played wide = Play(kGs + "w" + Bytes({6}) + kGs + "k" + Bytes({73, 32}) + "{B" + std::string(30, 'X'));
  EXPECT_TRUE(wide.Says("wider than the print area of 512: not printed")) << wide.Events();
  EXPECT_EQ(Ink(wide.paper).width(), 0);
  // Data that the symbology cannot carry: an event, not paper.
  const Played bad = Play(kGs + "k" + Bytes({67, 3}) + "12A");
  EXPECT_TRUE(bad.Says("EAN-13 '12A' not printed")) << bad.Events();
}

TEST(Codes, QrCodeAtItsModuleSize) {
  const std::string data = "https://example.com/receipt/000123";
  for (int module : {3, 6}) {
    SCOPED_TRACE(module);
    const Played p = Play(kEsc + "a" + Bytes({1}) + kEsc + "J" + Bytes({40}) + TwoD(49, 65, Bytes({50, 0})) +
                          TwoD(49, 67, Bytes({module})) + TwoD(49, 69, Bytes({49})) + TwoD(49, 80, "0" + data) +
                          TwoD(49, 81, "0") + kEsc + "J" + Bytes({40}));
    EXPECT_EQ(Decoded(p.paper), "QR-Code:" + data + "\n") << p.Events();
    EXPECT_TRUE(p.Says("QR code, 29 modules, module " + std::to_string(module) + " dots, error correction M"))
        << p.Events();
    const Box box = Ink(p.paper);
    EXPECT_EQ(box.width(), 29 * module);
    EXPECT_EQ(box.height(), 29 * module);
    EXPECT_LE(std::abs(box.left + box.right - 512), 2) << box;
  }
  const Played nothing = Play(TwoD(49, 81, "0"));
  EXPECT_TRUE(nothing.Says("no data stored")) << nothing.Events();
}

TEST(Codes, Pdf417IsDrawn) {
  const Played p = Play(TwoD(48, 65, Bytes({3})) + TwoD(48, 67, Bytes({2})) + TwoD(48, 68, Bytes({3})) +
                        TwoD(48, 80, "0TARKEL PDF417") + TwoD(48, 81, "0"));
  EXPECT_TRUE(p.Says("45 PDF417, ")) << p.Events();
  EXPECT_GT(Ink(p.paper).width(), 100);
  EXPECT_FALSE(p.failed);
}

// Bit images: column bands in the line buffer, stored graphics and
// downloaded images, placed by ESC a.
TEST(Images, ColumnBandsStoredGraphicsAndDownloadedImages) {
  // ESC * 33: 24-dot double density, 10 columns of a full top third; two
  // bands at ESC 3 24 join without a gap.
  const std::string band = kEsc + "*" + Bytes({33, 10, 0}) + [] {
    std::string d;
    for (int i = 0; i < 10; i++) d += Bytes({0xFF, 0, 0x01});
    return d;
  }();
  const Played bands = Play(kEsc + "3" + Bytes({24}) + band + "\n" + band + "\n" + kEsc + "2");
  EXPECT_EQ(Ink(bands.paper), (Box{0, 0, 10, 48}));
  EXPECT_TRUE(bands.paper.Get(0, 7) && !bands.paper.Get(0, 8) && bands.paper.Get(0, 23) && bands.paper.Get(0, 24));
  // ESC * 0: single density, each column twice.
  const Played wide = Play(kEsc + "*" + Bytes({0, 2, 0, 0x80, 0x80}) + "\n");
  EXPECT_EQ(Ink(wide.paper), (Box{0, 0, 4, 1}));
  // GS ( L: a 16 x 2 graphic stored, printed centred, double size.
  const std::string store = kGs + "(L" + Bytes({10 + 4, 0, 48, 112, 48, 2, 2, 49, 16, 0, 2, 0, 0xFF, 0xFF, 0x80, 0x01});
  const Played graphic = Play(kEsc + "a" + Bytes({1}) + store + kGs + "(L" + Bytes({2, 0, 48, 50}));
  EXPECT_EQ(Ink(graphic.paper), (Box{240, 0, 272, 4})) << graphic.Events();
  EXPECT_TRUE(graphic.Says("graphic, 32 x 4 dots, centred")) << graphic.Events();
  // GS 8 L stores the same.
  const std::string store8 =
      kGs + "8L" + Bytes({10 + 4, 0, 0, 0, 48, 112, 48, 1, 1, 49, 16, 0, 2, 0, 0xFF, 0xFF, 0x80, 0x01});
  EXPECT_EQ(Ink(Play(store8 + kGs + "(L" + Bytes({2, 0, 48, 50})).paper), (Box{0, 0, 16, 2}));
  // GS * 1 1: 8 columns of 8 dots, a diagonal; GS / 3 prints it 16 x 16, right.
  const Played downloaded = Play(kEsc + "a" + Bytes({2}) + kGs + "*" +
                                 Bytes({1, 1, 0x80, 0x40, 0x20, 0x10, 8, 4, 2, 1}) + kGs + "/" + Bytes({3}));
  EXPECT_EQ(Ink(downloaded.paper), (Box{496, 0, 512, 16})) << downloaded.Events();
  EXPECT_TRUE(downloaded.paper.Get(496, 0) && downloaded.paper.Get(511, 15) && !downloaded.paper.Get(511, 0));
  // FS q, then FS p 1.
  const Played nv =
      Play("\x1C" "q" + Bytes({1, 1, 0, 1, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0xFF}) + "\x1C" "p" + Bytes({1, 0}));
  EXPECT_EQ(Ink(nv.paper), (Box{0, 0, 8, 8})) << nv.Events();
  // A raster logo centred by ESC a, as point-of-sale programs print one.
  const Played logo = Play(kEsc + "a" + Bytes({1}) + kGs + "v0" + Bytes({0, 24, 0, 2, 0}) + Repeat(0xFF, 48));
  EXPECT_EQ(Ink(logo.paper), (Box{160, 0, 352, 2}));
}

// ESC d n prints and feeds n lines: a partial cut after two ESC d 4 falls
// eight lines below the text, 92 dots above the head.
TEST(Feeds, EscDFeedsLines) {
  const Played p = Play(kGs + "B" + Bytes({1}) + "X\n" + kEsc + "d" + Bytes({4}) + kEsc + "d" + Bytes({4}) + kGs + "V" +
                        Bytes({1}));
  EXPECT_EQ(p.paper.height, 30 + 8 * 30);
  EXPECT_TRUE(p.Says("feed 4 lines: 16.9 mm")) << p.Events();
}

}  // namespace
