// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// The job from arguments to exit status: argument check, input, job-start
// and job-end commands, the page loop's messages and the final status.
#include <gtest/gtest.h>

#include "expect.h"

using namespace harness;
using namespace expect;

namespace {

// Compared with the whole of standard error, final newline included, so a debug line printed
// before the argument check would fail the test too.
const std::string kUsage = "ERROR: rastertomorvin job-id user title copies options [file]\n";

// Tests on this fixture write a PPD into a temporary folder, run the filter on a small raster, and
// compare the printer's bytes, the messages and the exit status with expected values. Google Test
// builds a new fixture for each test, so a test cannot lean on a folder filled by another one.
// Bytes go through Hex before comparison, which keeps a mismatch in binary output readable.
class JobFlow : public ::testing::Test {
 protected:
  // A model-0 receipt printer PPD with the given job option defaults.
  std::string Ppd(int start_cd = 0, int start_pulse = 0, int end_cd = 0, int end_pulse = 0,
                  int beep = 0) {
    return dir.Write("printer.ppd",
                     PpdText("Tarkel Receipt", 0,
                             JobOptions(start_cd, start_pulse, end_cd, end_pulse, 1, beep)));
  }
  TempDir dir;
};

// The usage line allows five arguments, or six with a file. The cases here give none, four and
// seven, so both sides of the accepted range are covered.
TEST_F(JobFlow, WrongArgumentCountPrintsUsageAtOnce) {
  // The first element spells out its type because a nested braced list alone gives the compiler
  // nothing to deduce; the other two lists then convert to it.
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, {"1", "user", "title", "1"},
        {"1", "user", "title", "1", "", "file", "extra"}}) {
    Result r = RunFilter({.ppd = Ppd(), .args = args});
    EXPECT_EQ(r.Err(), kUsage) << args.size() << " arguments";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Tells this exit apart from the failed open of a raster file, which takes at least 0.9
    // seconds.
    EXPECT_LT(r.seconds, 0.5);
  }
}

TEST_F(JobFlow, UnreadableRasterFileReportsTheSystemErrorAfterAPause) {
  Result r = RunFilter({.ppd = Ppd(), .file = dir.path() + "/missing.ras"});
  EXPECT_EQ(r.Err(), "ERROR: Unable to open raster file - : No such file or directory\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_GE(r.seconds, 0.9);
}

// No input here yields a page, so the printer start bytes, which go out with a page, are absent.
// The job end is still sent in full, although the job fails with status 1.
TEST_F(JobFlow, JobWithoutPagesSendsOnlyTheJobEnd) {
  const std::vector<std::pair<const char*, std::string>> inputs = {
      {"empty stream", ""},
      {"not a raster", "%!PS-Adobe-3.0\nshowpage\n"},
      {"sync word only", "RaSt"}};
  for (const auto& [name, input] : inputs) {
    Result r = RunFilter({.ppd = Ppd(), .input = input});
    EXPECT_EQ(Hex(r.out), Hex(kNoBeep + kFeedAndCut + kReset)) << name;
    // Calling back() on an empty vector is undefined, so the test must stop here if nothing was
    // logged.
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.back(), "ERROR: No pages found!\n") << name;
    EXPECT_EQ(r.Err(),
              "DEBUG: StartCashDrawer = 0 Beep = 0\n"
              "DEBUG: StartPage...\n"
              "ERROR: No pages found!\n")
        << name;
    EXPECT_EQ(r.status, 1) << name;
  }
}

TEST_F(JobFlow, DrawerKicksBeforeAndAfterTheJob) {
  std::string raster = WriteRaster({UniformPage(2, "")});
  // The selector is a bit mask: 1 is the first drawer, 2 the second, and 3 kicks both, the first
  // drawer before the second.
  for (int selector = 0; selector <= 3; selector++) {
    for (int pulse = 0; pulse <= 4; pulse++) {
      // The two pulses run in opposite directions, so a start pulse of 1 meets an end pulse of 3.
      // They are equal only at 2, and at the other values a filter that mixed up the two settings
      // would fail.
      int end_pulse = 4 - pulse;
      Result r = RunFilter({.ppd = Ppd(selector, pulse, selector, end_pulse, 1), .input = raster});
      std::string start, end;
      // The comma operator keeps both additions under the one if; a semicolon in its place would
      // add the end kick for every selector.
      if (selector & 1) start += DrawerKick(1, pulse), end += DrawerKick(1, end_pulse);
      if (selector & 2) start += DrawerKick(2, pulse), end += DrawerKick(2, end_pulse);
      // A blank page adds no band data, so the start kicks, the printer start, the end kicks and
      // the job end follow each other directly.
      EXPECT_EQ(Hex(r.out), Hex(start + kPrinterStart + end + JobEnd(1)))
          << "selector " << selector << " pulse " << pulse;
      EXPECT_EQ(r.status, 0);
    }
  }
}

// Selector 4 is binary 100: its low two bits are 0, so no drawer opens at the start. Selector 5 is
// binary 101, which leaves 1, the first drawer, kicked with pulse 2 at the end.
TEST_F(JobFlow, OnlyTheLowTwoBitsOfADrawerSelectorCount) {
  Result r = RunFilter({.ppd = Ppd(4, 0, 5, 2), .input = ""});
  EXPECT_EQ(Hex(r.out), Hex(DrawerKick(1, 2) + JobEnd()));
}

TEST_F(JobFlow, JobEndWithBothDrawersBeepAndCut) {
  // EndCD 3, EndCDPulse 1, Beep 1, media type 0.
  Result r = RunFilter({.ppd = Ppd(0, 0, 3, 1, 1), .input = ""});
  // Literal bytes keep this check independent of the DrawerKick and JobEnd helpers, from which
  // other tests build their expected output.
  EXPECT_EQ(Hex(r.out), "1B 70 00 32 FF 1B 70 01 32 FF 1E 00 1B 33 00 00 0A 1D 56 42 00 1B 32 1B 40");
}

TEST_F(JobFlow, PageIsLoggedAndTheJobEndsReady) {
  Page page = UniformPage(5, "");
  // The copy count is only reported, as the 3 in "PAGE: 1 3". The expected output below holds the
  // page once.
  page.header.NumCopies = 3;
  page.header.HWResolution[0] = 180;
  page.header.HWResolution[1] = 180;
  page.header.PageSize[0] = 204;
  page.header.PageSize[1] = 300;
  Result r = RunFilter({.ppd = Ppd(), .input = WriteRaster({page})});
  // Guards the fixed indexes below, which reach 14. A debug line added or removed before them
  // shifts these positions.
  ASSERT_GE(r.err.size(), 17u) << r.Err();
  EXPECT_EQ(r.err[0], "DEBUG: StartCashDrawer = 0 Beep = 0\n");
  EXPECT_EQ(r.err[1], "DEBUG: StartPage...\n");
  EXPECT_EQ(r.err[2], "PAGE: 1 3\n");
  EXPECT_EQ(r.err[12], "DEBUG: DRIM header.cupsHeight = 5 CutType =0\n");
  EXPECT_EQ(r.err[13], "DEBUG: HWResolution = [ 180 180 ]\n");
  EXPECT_EQ(r.err[14], "DEBUG: PageSize = [ 204 300 ]\n");
  EXPECT_EQ(r.err.back(), "INFO: CUPS v1.2.0 is ready to print.\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Hex(r.out), Hex(kPrinterStart + JobEnd()));
}

TEST_F(JobFlow, RasterFromAFileArgument) {
  std::string file = dir.Write("job.ras", WriteRaster({UniformPage(1, "\x80")}));
  Result r = RunFilter({.ppd = Ppd(), .file = file});
  EXPECT_EQ(r.status, 0) << r.Err();
  // The one-byte row is filled up with 63 zero bytes, so the band carries a full row of 64 bytes.
  EXPECT_EQ(Hex(r.out), Hex(kPrinterStart + BandHeader(0, 1) + "\x80" + Repeat(0, 63) + JobEnd()));
}

// An index outside its table drops just the command that needed it; the rest of the job goes out
// and the status stays 0. With pulse 5 at the start, for example, the end kick of drawer 2 is
// still sent.
TEST_F(JobFlow, OutOfRangeTableIndexesSendNothing) {
  struct Case {
    const char* name;
    std::vector<PpdOption> options;
    int media_type;
    std::string expected;
  };
  auto options = [](int start_cd, int start_pulse, int end_cd, int end_pulse, int beep) {
    std::vector<PpdOption> o = JobOptions(start_cd, start_pulse, end_cd, end_pulse, 1, beep);
    // A default of -1 has to name a choice that the PPD declares, so the extra values join the
    // choices of each option.
    for (PpdOption& option : o) option.choices.insert(option.choices.end(), {"-1", "7"});
    return o;
  };
  const std::vector<Case> cases = {
      {"pulse 5", options(1, 5, 2, 0, 0), 0, kPrinterStart + DrawerKick(2, 0) + JobEnd()},
      {"pulse -1", options(3, -1, 0, 0, 0), 0, kPrinterStart + JobEnd()},
      {"beep 2", options(0, 0, 0, 0, 2), 0, kPrinterStart + kFeedAndCut + kReset},
      {"beep -1", options(0, 0, 0, 0, -1), 0, kPrinterStart + kFeedAndCut + kReset},
      {"media type 6", options(0, 0, 0, 0, 1), 6, kPrinterStart + kBeep + kReset},
      {"media type -1", options(0, 0, 0, 0, 1), -1, kPrinterStart + kBeep + kReset},
  };
  for (const Case& c : cases) {
    Page page = UniformPage(1, "");
    // The header field is unsigned, so -1 is stored as the largest unsigned value, and the filter
    // must treat that as out of range as well.
    page.header.cupsMediaType = static_cast<unsigned>(c.media_type);
    std::string ppd = dir.Write("range.ppd", PpdText("Tarkel Receipt", 0, c.options));
    Result r = RunFilter({.ppd = ppd, .input = WriteRaster({page})});
    EXPECT_EQ(Hex(r.out), Hex(c.expected)) << c.name;
    EXPECT_EQ(r.status, 0) << c.name;
    int debug_lines = 0;
    for (const std::string& line : r.err)
      if (line.find("nothing sent") != std::string::npos) {
        debug_lines++;
        // Searching backwards from position 0 can match only at the start of the line, so this is
        // a prefix test.
        EXPECT_EQ(line.rfind("DEBUG:", 0), 0u) << line;
      }
    // One message per bad setting, not per drawer: the "pulse -1" case selects both drawers and
    // still expects a single line.
    EXPECT_EQ(debug_lines, 1) << c.name << "\n" << r.Err();
  }
}

TEST_F(JobFlow, MissingDrawerOptionsKickNoDrawer) {
  // A PPD without any of the six options: every setting is -1.
  std::string ppd = dir.Write("bare.ppd", PpdText("Tarkel Receipt", 0, {}));
  // Runs once with a PPD that lacks the options and once with no PPD at all; both must give the
  // same result.
  for (const std::optional<std::string>& path : {std::optional<std::string>(ppd), std::optional<std::string>()}) {
    Result r = RunFilter({.ppd = path, .input = WriteRaster({UniformPage(1, "")})});
    // As a selector, -1 has both low bits set, but a pulse of -1 sends nothing, so no kick
    // appears. A beep of -1 sends nothing either, while media type 0 still cuts.
    EXPECT_EQ(Hex(r.out), Hex(kPrinterStart + kFeedAndCut + kReset));
    EXPECT_EQ(r.err.front(), "DEBUG: StartCashDrawer = -1 Beep = -1\n");
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(JobFlow, MediaTypeOfTheLastPageChoosesTheJobEnd) {
  for (int media_type = 0; media_type <= 5; media_type++) {
    Page first = UniformPage(1, "");
    // The first page's type differs from the last page's in every round but 3, so a job end chosen
    // from the first page would show.
    first.header.cupsMediaType = 3;
    // Different copy counts, 2 and 5, tie each PAGE message to its own page.
    first.header.NumCopies = 2;
    Page last = UniformPage(1, "");
    last.header.cupsMediaType = static_cast<unsigned>(media_type);
    last.header.NumCopies = 5;
    Result r = RunFilter({.ppd = Ppd(), .input = WriteRaster({first, last})});
    EXPECT_EQ(Hex(r.out), Hex(kPrinterStart + kPrinterStart + JobEnd(0, media_type)));
    std::string err = r.Err();
    size_t page1 = err.find("PAGE: 1 2\n"), page2 = err.find("PAGE: 2 5\n");
    EXPECT_NE(page1, std::string::npos);
    EXPECT_NE(page2, std::string::npos);
    EXPECT_LT(page1, page2);
    EXPECT_EQ(r.status, 0);
  }
}

// A newly opened file takes the lowest free descriptor number. With standard input or output
// closed, a file that the filter opens for itself could land on 0 or 1 and be taken for the job's
// input or output.
TEST_F(JobFlow, ClosedOrWriteOnlyStandardDescriptorsNeverHang) {
  const std::string dot_row = "\x80" + Repeat(0, 63);
  const std::string page = WriteRaster({UniformPage(1, dot_row)});
  const std::string printed = kPrinterStart + BandHeader(0, 1) + dot_row + JobEnd();
  const std::string no_pages = JobEnd();
  struct Case {
    const char* name;
    std::vector<int> closed;
    bool write_only_input;
    std::string out;
    int status;
    std::string last_line;  // empty when standard error is closed
  };
  const std::vector<Case> cases = {
      {"standard input closed", {0}, false, no_pages, 1, "ERROR: No pages found!\n"},
      {"standard input open for writing only", {}, true, no_pages, 1, "ERROR: No pages found!\n"},
      {"standard error closed", {2}, false, printed, 0, ""},
      {"standard output closed", {1}, false, "", 1,
       "ERROR: Standard output is closed: the printer's bytes have nowhere to go\n"},
      {"standard input and output closed", {0, 1}, false, "", 1,
       "ERROR: Standard output is closed: the printer's bytes have nowhere to go\n"},
  };
  for (const Case& c : cases) {
    Result r = RunFilter({.ppd = Ppd(), .input = page, .closed = c.closed, .write_only_input = c.write_only_input});
    EXPECT_EQ(Hex(r.out), Hex(c.out)) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.Err();
    // A generous limit that catches a hang, not a measure of speed.
    EXPECT_LT(r.seconds, 5.0) << c.name;
    if (c.last_line.empty()) {
      EXPECT_EQ(r.Err(), "") << c.name;
    } else {
      ASSERT_FALSE(r.err.empty()) << c.name;
      EXPECT_EQ(r.err.back(), c.last_line) << c.name;
      if (c.out.empty()) {
        // A single line means that the filter stopped before its usual debug messages, and so
        // before it started on a page.
        EXPECT_EQ(r.err.size(), 1u) << c.name << ": a page was read\n" << r.Err();
      }
    }
  }
}

// A printer that refuses the bytes: standard output on a full device, on a
// descriptor open for reading only, and on a file that takes half the job
// and then no more.  The job ends at the first refused write with one
// ERROR line that gives the system's reason, tries to send nothing after
// it, and every byte before it is the job's own.
TEST_F(JobFlow, RefusedWritesEndTheJobWithOneError) {
  const std::string dot_row = "\x80" + Repeat(0, 63);
  Page tall = UniformPage(300, dot_row);
  // The blank stretch splits the page, leaving 200 rows with dots: 100 above it and 100 below.
  for (int y = 100; y < 200; y++) tall.lines[y] = "";
  struct Job {
    const char* name;
    std::string ppd, input;
  };
  const std::vector<Job> jobs = {
      {"one page", Ppd(), WriteRaster({UniformPage(1, dot_row)})},
      {"no pages", Ppd(), ""},
      {"drawer kick and two tall pages", Ppd(1, 0, 1, 0, 1), WriteRaster({tall, tall})},
  };
  struct Output {
    const char* name;
    std::string reason;
    bool read_only = false;
    bool half = false;  // a file that takes half the job's bytes
  };
  const std::vector<Output> outputs = {
      {"full device", "No space left on device"},
      {"descriptor open for reading", "Bad file descriptor", true},
      {"file that takes half", "File too large", false, true},
  };
  for (const Job& job : jobs) {
    // The same job sent to an output that takes everything. Its bytes are the reference for the
    // failing runs, and its length sets the size limit for the half file.
    const Result good = RunFilter({.ppd = job.ppd, .input = job.input});
    for (const Output& output : outputs) {
      SCOPED_TRACE(std::string(job.name) + " to a " + output.name);
      // The half file is written empty for each run, so what it holds afterwards comes from that
      // run. Writes to /dev/full always fail with "No space left on device".
      const std::string file = output.half        ? dir.Write("printer.bin", "")
                               : output.read_only ? dir.Write("ro", "")
                                                  : "/dev/full";
      const std::string log = dir.path() + "/strace.log";
      // The file's size limit makes writes past it fail (EFBIG) rather than
      // end the filter with SIGXFSZ; LeakSanitizer cannot run under strace.
      std::vector<std::string> args = {"-c", "trap '' XFSZ; exec \"$@\"", "bash", "env", "ASAN_OPTIONS=detect_leaks=0",
                                       "strace", "-o", log, "-e", "trace=write,writev", "-xx", "-s", "65536"};
      // prlimit comes after strace on the command line, so the limit binds the filter but not
      // strace's own log. Division rounds down: a job of 101 bytes gets a limit of 50.
      if (output.half) args.insert(args.end(), {"prlimit", "--fsize=" + std::to_string(good.out.size() / 2), "--"});
      args.insert(args.end(), {FilterPath(), "1", "user", "title", "1", ""});
      Result r = RunFilter({.ppd = job.ppd, .input = job.input, .args = args, .program = "bash",
                            .output_file = file, .output_read_only = output.read_only});
      EXPECT_EQ(r.status, 1) << r.Err();
      std::vector<std::string> errors;
      for (const std::string& line : r.err)
        if (line.rfind("ERROR:", 0) == 0) errors.push_back(line);
      EXPECT_EQ(errors, std::vector<std::string>{"ERROR: Unable to send print data to the printer: " + output.reason + "\n"});
      ASSERT_FALSE(r.err.empty());
      // The error must also be the last message, so the closing "ready to print" line may not
      // follow it. The check for an empty list avoids calling front() on it after a failed
      // comparison.
      EXPECT_EQ(r.err.back(), errors.empty() ? "" : errors.front()) << "messages after the failure";

      const std::vector<OutputWrite> writes = WritesToStandardOutput(log);
      // Without this, a trace with no writes would pass the loop below unchecked.
      ASSERT_FALSE(writes.empty());
      std::string tried;  // what the printer took, then the refused bytes
      for (size_t i = 0; i < writes.size(); i++) {
        // Holds both ways: the last write is refused, and no earlier one is. A retry after the
        // refusal would put a failed write before the last and break it.
        EXPECT_EQ(writes[i].result < 0, i + 1 == writes.size()) << "write " << i << " of " << writes.size();
        // A write may be accepted in part, so only the accepted bytes count. If 30 of 100 bytes
        // fit and the next write offers the other 70 and is refused, the two add up to the 100
        // bytes once, with no repeats.
        tried += writes[i].result < 0 ? writes[i].bytes : writes[i].bytes.substr(0, size_t(writes[i].result));
      }
      EXPECT_TRUE(StartsWith(good.out, tried)) << "bytes that are not the job's";
      if (output.half) {
        const std::string took = ReadFile(file);
        // The file must be filled exactly to its limit, so the bytes that still fitted may not be
        // lost with the refused ones.
        EXPECT_EQ(took.size(), good.out.size() / 2);
        EXPECT_TRUE(StartsWith(good.out, took));
      }
    }
  }
}

TEST_F(JobFlow, CutPagesEndsEveryPageButTheLastAsTheJobEnds) {
  // Three pages whose media types ask for a feed, a line feed and a cut.
  std::vector<Page> pages;
  for (int media_type : {2, 3, 0}) {
    pages.push_back(UniformPage(1, ""));
    pages.back().header.cupsMediaType = static_cast<unsigned>(media_type);
  }
  const std::string raster = WriteRaster(pages);
  struct Case {
    const char* name;
    // No value means that the PPD lacks the option altogether, which differs from declaring it
    // with default 0.
    std::optional<std::string> ppd_default;
    std::string job_option;
    bool cut;
  };
  const std::vector<Case> cases = {
      {"no CutPages option", std::nullopt, "", false},
      {"CutPages 0", "0", "", false},
      {"CutPages 1", "1", "", true},
      {"CutPages 0 by the job", "1", "CutPages=0", false},
  };
  for (const Case& c : cases) {
    std::vector<PpdOption> options = JobOptions(0, 0, 1, 0, 1, 1);
    if (c.ppd_default) options.push_back({"CutPages", *c.ppd_default, {"0", "1"}});
    std::string ppd = dir.Write("cut.ppd", PpdText("Tarkel Receipt", 0, options));
    // The job's own option overrides the PPD default, as in the last case, where CutPages=0 beats
    // a default of 1.
    Result r = RunFilter({.options = c.job_option, .ppd = ppd, .input = raster});
    // With cutting on, each page but the last is followed by the command for its own media type, 2
    // and then 3. The drawer kick and the beep are set for the job end, so they appear once, after
    // the last page, and not between pages.
    const std::string expected = kPrinterStart + (c.cut ? CutCommand(2) : "") + kPrinterStart +
                                 (c.cut ? CutCommand(3) : "") + kPrinterStart + DrawerKick(1, 0) + JobEnd(1, 0);
    EXPECT_EQ(Hex(r.out), Hex(expected)) << c.name;
    EXPECT_EQ(r.status, 0) << c.name;
  }
}

}  // namespace
