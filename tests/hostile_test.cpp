// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// Hostile input: whatever a user sends to the printer, the filter must not
// crash, hang, run away with memory, or end the printer stream without the
// reset; where something was wrong it says so on standard error.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <random>

#include "expect.h"

using namespace harness;
using namespace expect;

namespace {

// The generator's sequence is fixed by the C++ standard, so a given seed yields the same bytes on
// each run and a failing case can be repeated. Each draw is 32 bits wide and the cast keeps its
// low eight, so zero bytes and newlines turn up too.
std::string RandomBytes(size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(count, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// A page of lines of 64 bytes of ink, written raw, with one header field
// changed.
std::string PageWith(void (*change)(cups_page_header_t&), unsigned lines = 3) {
  Page page = UniformPage(lines, Repeat(0x5A, 64));
  // The change comes after the lines are built, so the header can claim any size while the data
  // stays at lines times 64 bytes. RawRaster writes both as they stand, which is what makes the
  // two disagree.
  change(page.header);
  return RawRaster({page});
}

// One row of the table that the test below walks. An empty message skips the search of standard
// error. For ppd_text, no value and an empty string differ: the first selects the good PPD, the
// second is written out as an empty PPD file.
struct Case {
  const char* name;
  std::string input;
  std::vector<int> statuses;  // what the exit status may be
  std::string message;        // a line of standard error that must begin so
  std::string options = "";
  std::optional<std::string> ppd_text = std::nullopt;  // default: a good PPD
};

// Builds the table in three steps: damaged streams, headers, PPDs and option strings first, then
// settings out of range, then one number too long for an int. Cases about PPDs or options share
// good_page, so nothing else in them varies.
std::vector<Case> Cases() {
  const std::string good_page = RawRaster({UniformPage(3, Repeat(0x5A, 64))});
  // Row counts in the messages follow from the 64-byte line: 1000 bytes of garbage fill 15 whole
  // lines (960 bytes) and leave 40 over, hence 15 of 100 rows. Where a field of UINT_MAX is
  // expected as -1, the filter prints it as a signed int.
  std::vector<Case> cases = {
      {"empty input", "", {1}, "ERROR: No pages found!"},
      {"stops inside the sync word", "Ra", {1}, "ERROR: No pages found!"},
      {"stops inside a header", good_page.substr(0, 200), {1}, "ERROR: No pages found!"},
      {"stops inside a line", good_page.substr(0, good_page.size() - 100), {1}, "ERROR: Page 1 is cut short"},
      {"random bytes", RandomBytes(65536, 1), {1}, "ERROR: No pages found!"},
      {"random bytes after the sync word", "RaSt" + RandomBytes(65536, 2), {0, 1}, ""},
      {"valid header, then garbage", RawRaster({Page{MakeHeader(100), {RandomBytes(1000, 3)}}}), {1},
       "ERROR: Page 1 is cut short: the print data ended after 15 of its 100 rows"},
      {"cupsHeight 0", PageWith([](cups_page_header_t& h) { h.cupsHeight = 0; }), {1}, "ERROR: No pages found!"},
      {"cupsHeight largest", PageWith([](cups_page_header_t& h) { h.cupsHeight = UINT_MAX; }), {1},
       "ERROR: Page 1 is cut short: the print data ended after 3 of its 4294967295 rows"},
      {"cupsBytesPerLine 0", PageWith([](cups_page_header_t& h) { h.cupsBytesPerLine = 0; }), {1},
       "ERROR: No pages found!"},
      {"cupsBytesPerLine largest", PageWith([](cups_page_header_t& h) { h.cupsBytesPerLine = UINT_MAX; }), {1},
       "ERROR: No pages found!"},
      {"cupsBytesPerLine 256 MiB", PageWith([](cups_page_header_t& h) {
         // The two fields agree with each other: 2^28 bytes hold 2^31 one-bit dots. The data is
         // only 3 x 64 = 192 bytes, so not even one row is complete. A filter that filled a buffer
         // of the claimed size would exceed kMemoryLimitKb in the ordinary build.
         h.cupsBytesPerLine = 1u << 28;
         h.cupsWidth = 1u << 31;
       }),
       {1}, "ERROR: Page 1 is cut short: the print data ended after 0 of its 3 rows"},
      {"cupsWidth 0", PageWith([](cups_page_header_t& h) { h.cupsWidth = 0; }), {0, 1}, ""},
      {"cupsWidth largest", PageWith([](cups_page_header_t& h) { h.cupsWidth = UINT_MAX; }), {0, 1}, ""},
      {"HWResolution 0", PageWith([](cups_page_header_t& h) { h.HWResolution[0] = h.HWResolution[1] = 0; }), {0},
       "DEBUG: HWResolution = [ 0 0 ]"},
      {"HWResolution largest",
       PageWith([](cups_page_header_t& h) { h.HWResolution[0] = h.HWResolution[1] = UINT_MAX; }), {0},
       "DEBUG: HWResolution = [ -1 -1 ]"},
      {"cupsRowCount 0", PageWith([](cups_page_header_t& h) { h.cupsRowCount = 0; }), {0}, ""},
      {"cupsRowCount largest", PageWith([](cups_page_header_t& h) { h.cupsRowCount = UINT_MAX; }), {0}, ""},
      {"cupsMediaType largest", PageWith([](cups_page_header_t& h) { h.cupsMediaType = UINT_MAX; }), {0},
       "DEBUG: No feed and cut command for index -1"},
      {"cupsMediaType 6", PageWith([](cups_page_header_t& h) { h.cupsMediaType = 6; }), {0},
       "DEBUG: No feed and cut command for index 6"},
      {"Margins largest", PageWith([](cups_page_header_t& h) { h.Margins[0] = h.Margins[1] = UINT_MAX; }), {0}, ""},
      {"text fields without terminator", PageWith([](cups_page_header_t& h) {
         // Filling the whole array leaves no NUL in it, so a read that relies on a terminator
         // would run on into the fields that follow.
         memset(h.MediaClass, 'C', sizeof h.MediaClass);
         memset(h.MediaColor, 'L', sizeof h.MediaColor);
         memset(h.MediaType, 'T', sizeof h.MediaType);
         memset(h.OutputType, 'O', sizeof h.OutputType);
       }),
       {0}, "DEBUG: MediaType= \"TTTT"},
      // Found by the fuzzer: the enum-typed fields were read as their enums.
      {"enum fields outside their enums", PageWith([](cups_page_header_t& h) {
         unsigned value = 1867120640;
         // The fields have different enum types, so the loop takes them as untyped addresses and
         // copies the raw bits in, with no conversion to an enum. The value fits a signed int, so
         // it prints the same either way.
         for (void* field : {(void*)&h.TraySwitch, (void*)&h.ManualFeed, (void*)&h.CutMedia,
                             (void*)&h.AdvanceMedia, (void*)&h.InsertSheet, (void*)&h.Jog, (void*)&h.Duplex})
           memcpy(field, &value, sizeof value);
       }),
       {0}, "DEBUG: TraySwitch = 1867120640"},
      {"empty PPD", good_page, {0}, "DEBUG: StartCashDrawer = -1 Beep = -1", "", ""},
      {"binary PPD", good_page, {0}, "DEBUG: StartCashDrawer = -1 Beep = -1", "", RandomBytes(5000, 4)},
      {"PPD that ends early", good_page, {0}, "DEBUG: StartCashDrawer", "",
       PpdText("Tarkel", 0, JobOptions(1, 0, 1, 0, 1, 1)).substr(0, 700)},
      // Near the kernel's limit of 128 KiB for one argument.
      {"huge options", good_page, {0}, "DEBUG: StartCashDrawer = 0 Beep = 0",
       [] {
         std::string o;
         // The string comes to 87,780 bytes for the 5000 pairs. None of the names is a job option,
         // so the expected line shows the good PPD's defaults.
         for (int i = 0; i < 5000; i++) o += "opt" + std::to_string(i) + "=value" + std::to_string(i) + " ";
         return o;
       }()},
      {"unbalanced quotes", good_page, {0}, "DEBUG: StartCashDrawer", "StartCD='1 Beep=\"1 EndCD={2"},
      {"options naming nothing", good_page, {0}, "DEBUG: StartCashDrawer = 0 Beep = 0", "Nonsense=1 =2 == = StartCD"},
  };
  // Settings outside their ranges, from the PPD, each way.
  struct Setting {
    const char* name;
    std::vector<PpdOption> options;
    const char* message;
  };
  auto options = [](int start_cd, int start_pulse, int print_area, int beep) {
    std::vector<PpdOption> o = JobOptions(start_cd, start_pulse, 0, 0, print_area, beep);
    // JobOptions offers choices 0 to 5, so a default such as -5 would not be among them. Making
    // the default the sole choice keeps the PPD consistent while its value is out of range.
    for (PpdOption& option : o) option.choices = {option.default_choice};
    return o;
  };
  for (const Setting& s : std::vector<Setting>{
           {"drawer selector -5", options(-5, 0, 1, 0), "DEBUG: Drawer selector -5 names no drawer"},
           {"drawer selector largest", options(INT_MAX, 0, 1, 0), ""},
           {"drawer selector smallest", options(INT_MIN, 0, 1, 0), ""},
           {"pulse 5", options(1, 5, 1, 0), "DEBUG: No drawer kick command for pulse index 5"},
           {"pulse -2", options(1, -2, 1, 0), "DEBUG: No drawer kick command for pulse index -2"},
           {"pulse largest", options(3, INT_MAX, 1, 0), "DEBUG: No drawer kick command"},
           {"print area 7", options(0, 0, 7, 0), ""},
           {"print area -3", options(0, 0, -3, 0), ""},
           {"beep 2", options(0, 0, 1, 2), "DEBUG: No beep command for index 2"},
           {"beep -7", options(0, 0, 1, -7), "DEBUG: No beep command for index -7"},
       })
    cases.push_back({s.name, good_page, {0}, s.message, "", PpdText("Tarkel", 0, s.options)});
  // The expected 2147483647 is INT_MAX: the number must be clamped, not wrapped. It has 20 digits
  // and exceeds 64 bits as well, so a parse that saturates at 64 bits and is then cut to 32 would
  // give -1 and fail.
  cases.push_back({"choice number beyond 32 bits", good_page, {0}, "DEBUG: StartCashDrawer = 2147483647 Beep = 0", "",
                   PpdText("Tarkel", 0, [] {
                     std::vector<PpdOption> o = JobOptions(0, 0, 0, 0, 1, 0);
                     // JobOptions takes ints and cannot carry this number, so the entry is
                     // replaced as text. This relies on StartCD being the first entry it returns.
                     o[0] = {"StartCD", "99999999999999999999", {"99999999999999999999"}};
                     return o;
                   }())});
  return cases;
}

// Peak memory allowed for any case: the filter needs a few MiB; under
// AddressSanitizer its quarantine of freed memory adds up to 256 MiB.
#ifdef TARKEL_SANITIZE
constexpr long kMemoryLimitKb = 512 * 1024;
#else
// In KiB, to match Result::max_rss_kb: 65536, that is 64 MiB.
constexpr long kMemoryLimitKb = 64 * 1024;
#endif

// Runs the filter once per case and holds each run to the same checks, whatever its input. EXPECT
// failures let the remaining cases run, and each message carries the case's name, since all cases
// share this one test.
TEST(Hostile, InputNeverCrashesHangsOrLosesTheReset) {
  TempDir dir;
  // Drawers and beep are 0 here, which the cases expecting "StartCashDrawer = 0 Beep = 0" depend
  // on.
  const std::string good_ppd = dir.Write("good.ppd", PpdText("Tarkel", 0, JobOptions(0, 0, 0, 0, 1, 0)));
  for (const Case& c : Cases()) {
    // case.ppd is reused from case to case, which works because RunFilter returns only when the
    // filter has ended.
    std::string ppd = c.ppd_text ? dir.Write("case.ppd", *c.ppd_text) : good_ppd;
    Result r = RunFilter({.options = c.options, .ppd = ppd, .input = c.input});
    std::string err = r.Err();
    EXPECT_EQ(r.signal, 0) << c.name << "\n" << err;
    EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), r.status), c.statuses.end())
        << c.name << ": status " << r.status << "\n" << err;
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << c.name << "\n" << err;
    // UndefinedBehaviorSanitizer by default reports a "runtime error" and lets the program go on,
    // so the exit status alone would not show it.
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << c.name << "\n" << err;
    EXPECT_LT(r.seconds, 5.0) << c.name;
    EXPECT_LT(r.max_rss_kb, kMemoryLimitKb) << c.name;
    // This must be an ASSERT: with fewer than two bytes, size() - 2 below would wrap round and
    // substr would throw. A failure here ends the test, so later cases do not run.
    ASSERT_GE(r.out.size(), 2u) << c.name;
    EXPECT_EQ(Hex(r.out.substr(r.out.size() - 2)), Hex(kReset)) << c.name;
    if (!c.message.empty()) {
      bool found = false;
      // rfind with position 0 can match only at the start of the line, so this is a test for a
      // prefix.
      for (const std::string& line : r.err) found |= line.rfind(c.message, 0) == 0;
      EXPECT_TRUE(found) << c.name << ": no line beginning \"" << c.message << "\" in\n" << err;
    }
    // Each line must carry a prefix, even in cases without an expected message, so stray text from
    // a library or a sanitizer fails here as well.
    for (const std::string& line : r.err) {
      bool prefixed = false;
      for (const char* prefix : {"DEBUG:", "INFO:", "WARNING:", "ERROR:", "PAGE:", "BEBUG:"}) prefixed |= line.rfind(prefix, 0) == 0;
      EXPECT_TRUE(prefixed) << c.name << ": " << line;
    }
  }
}

}  // namespace
