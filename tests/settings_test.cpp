// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// The six job settings: PPD defaults, job options over them, missing
// options, and how choice names read as numbers.  Each setting shows in
// the printer bytes: drawer kicks, print area, buzzer.
#include <gtest/gtest.h>

#include "expect.h"

using namespace harness;
using namespace expect;

namespace {

// A 72-byte line whose bytes are 1 to 72, so the print area shows which
// 64 bytes were kept.
std::string NumberedLine() {
  std::string line;
  // Byte n sits at index n - 1, so a line cut at offset 4 begins with the value 5. Values up to 72
  // fit a char whether it is signed or not.
  for (int i = 1; i <= 72; i++) line.push_back(static_cast<char>(i));
  return line;
}

// The fields stand in the order in which JobOptions takes its arguments, so a case can be read
// number against number. -1 means unset: the PPD lacks the option, or its default names none of
// its choices.
struct Settings {
  int start_cd, start_pulse, end_cd, end_pulse, print_area, beep;
};

// The bytes of a one-line job of NumberedLine under these settings.
std::string JobBytes(const Settings& s) {
  // The selector is a bit mask: 1 kicks the first drawer, 2 the second, 3 both, the first drawer's
  // bytes ahead of the second's. The same rule serves the kick before and the kick after printing.
  auto kicks = [](int selector, int pulse) {
    std::string bytes;
    // -1 must be caught before the bit tests: all its bits are set, so it would otherwise kick
    // both drawers. A pulse outside 0 to 4 gives no kick either.
    if (selector == -1 || pulse < 0 || pulse > 4) return bytes;
    if (selector & 1) bytes += DrawerKick(1, pulse);
    if (selector & 2) bytes += DrawerKick(2, pulse);
    return bytes;
  };
  // The line is 8 bytes wider than the 64 that print. Area 1 drops 4 on each side and keeps the
  // values 5 to 68, area 2 keeps the last 64, 9 to 72, and 0 or unset keeps the first, 1 to 64.
  int offset = s.print_area == 1 ? 4 : s.print_area == 2 ? 8 : 0;
  // Off and unset differ here: 0 still sends the bytes of kNoBeep, while -1 sends nothing at all.
  std::string beep = s.beep == 0 ? kNoBeep : s.beep == 1 ? kBeep : "";
  // The order is part of what is tested: the first kick goes out before the printer's start bytes,
  // the second after the raster data but before the buzzer and the cut.
  return kicks(s.start_cd, s.start_pulse) + kPrinterStart + BandHeader(0, 1) +
         NumberedLine().substr(offset, 64) + kicks(s.end_cd, s.end_pulse) + beep + kFeedAndCut +
         kReset;
}

struct Case {
  const char* name;
  std::vector<PpdOption> ppd_options;
  std::string job_options;
  Settings expected;
};

// The list is taken by value, so the caller's copy stays whole. A keyword that is not in it
// removes nothing.
std::vector<PpdOption> Without(std::vector<PpdOption> options, const std::string& keyword) {
  std::erase_if(options, [&](const PpdOption& o) { return o.keyword == keyword; });
  return options;
}

// Builds a PPD whose other settings are all 0 except PrintArea, which is 1; the expected values of
// the cases that use it follow from that. The default need not be among the choices, which is how
// EndCD gets the default 7 with choices 0 to 3.
std::vector<PpdOption> WithChoices(const std::string& keyword, const std::string& default_choice,
                                   std::vector<std::string> choices) {
  std::vector<PpdOption> options = JobOptions(0, 0, 0, 0, 1, 0);
  // The option is replaced where it stands, so the order of the options in the PPD does not
  // change.
  for (PpdOption& o : options)
    if (o.keyword == keyword) o = {keyword, default_choice, choices};
  return options;
}

// Choice names count by their leading number: 2abc reads as 2, +1 as 1 and x as 0. A job option
// that names no choice leaves the default in force, so StartCD=9 over a default of 1 still gives
// 1.
TEST(Settings, FromPpdAndJobOptions) {
  const std::vector<Case> cases = {
      {"PPD defaults", JobOptions(1, 2, 2, 3, 2, 1), "", {1, 2, 2, 3, 2, 1}},
      {"other PPD defaults", JobOptions(3, 4, 1, 0, 0, 0), "", {3, 4, 1, 0, 0, 0}},
      {"job option over StartCD", JobOptions(1, 2, 2, 3, 2, 1), "StartCD=2", {2, 2, 2, 3, 2, 1}},
      {"job option over EndCDPulse", JobOptions(1, 2, 2, 3, 2, 1), "EndCDPulse=4",
       {1, 2, 2, 4, 2, 1}},
      {"job options over PrintArea and Beep", JobOptions(0, 0, 0, 0, 2, 1),
       "PrintArea=0 Beep=0", {0, 0, 0, 0, 0, 0}},
      {"job option naming no choice", JobOptions(1, 1, 0, 0, 1, 0), "StartCD=9",
       {1, 1, 0, 0, 1, 0}},
      {"job option naming no option", JobOptions(1, 1, 0, 0, 1, 0), "Drawer=2 media=Roll",
       {1, 1, 0, 0, 1, 0}},
      {"no PrintArea option", Without(JobOptions(1, 0, 2, 1, 1, 1), "PrintArea"), "",
       {1, 0, 2, 1, -1, 1}},
      {"no Beep option", Without(JobOptions(1, 0, 0, 0, 1, 1), "Beep"), "", {1, 0, 0, 0, 1, -1}},
      {"no StartCD option", Without(JobOptions(1, 0, 3, 0, 1, 1), "StartCD"), "",
       {-1, 0, 3, 0, 1, 1}},
      {"default naming no choice", WithChoices("EndCD", "7", {"0", "1", "2", "3"}), "",
       {0, 0, -1, 0, 1, 0}},
      {"choice 2abc", WithChoices("PrintArea", "2abc", {"0", "1", "2abc"}), "", {0, 0, 0, 0, 2, 0}},
      {"choice x", WithChoices("Beep", "x", {"x", "1"}), "", {0, 0, 0, 0, 1, 0}},
      {"choice +1", WithChoices("StartCD", "+1", {"0", "+1"}), "", {1, 0, 0, 0, 1, 0}},
      {"job option choosing 2abc", WithChoices("StartCD", "0", {"0", "2abc"}), "StartCD=2abc",
       {2, 0, 0, 0, 1, 0}},
  };
  TempDir dir;
  // The page is 72 bytes wide, more than the 64 that print, so that each PrintArea value leaves a
  // different part of the line.
  std::string raster = WriteRaster({UniformPage(1, NumberedLine(), 72)});
  for (const Case& c : cases) {
    // Each case writes its PPD under the same name just before its run, so the runs cannot
    // overlap.
    std::string ppd = dir.Write("printer.ppd", PpdText("Tarkel Receipt", 0, c.ppd_options));
    Result r = RunFilter({.options = c.job_options, .ppd = ppd, .input = raster});
    const Settings& s = c.expected;
    // Guards the index below. A failed ASSERT leaves the whole test, so the cases after it do not
    // run.
    ASSERT_FALSE(r.err.empty()) << c.name;
    // The bytes alone cannot tell an unset StartCD from 0, as neither kicks a drawer; this line
    // shows -1 for the one and 0 for the other.
    EXPECT_EQ(r.err[0], "DEBUG: StartCashDrawer = " + std::to_string(s.start_cd) +
                            " Beep = " + std::to_string(s.beep) + "\n")
        << c.name;
    // Compared as hex so that a mismatch among control bytes can be read in the failure message.
    EXPECT_EQ(Hex(r.out), Hex(JobBytes(s))) << c.name;
    EXPECT_EQ(r.status, 0) << c.name;
  }
}

TEST(Settings, WithoutAPpdEverySettingIsUnset) {
  TempDir dir;
  std::string raster = WriteRaster({UniformPage(1, NumberedLine(), 72)});
  // No path, a path to nothing, an empty file and a file of binary bytes must all end the same
  // way. The binary content needs its explicit length of 4: it starts with a NUL, at which a plain
  // literal would end.
  const std::vector<std::optional<std::string>> ppds = {
      std::nullopt, dir.path() + "/missing.ppd", dir.Write("empty.ppd", ""),
      dir.Write("binary.ppd", std::string("\x00\xFF\x1B\x40", 4))};
  for (const auto& ppd : ppds) {
    // The job asks for a kick and a beep, but without a PPD there is no option for it to choose
    // from, so both stay at -1.
    Result r = RunFilter({.options = "StartCD=1 Beep=1", .ppd = ppd, .input = raster});
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err[0], "DEBUG: StartCashDrawer = -1 Beep = -1\n") << ppd.value_or("unset");
    // With everything at -1 the expected job has no kicks and no buzzer bytes, and keeps the
    // values 1 to 64 of the line.
    EXPECT_EQ(Hex(r.out), Hex(JobBytes({-1, -1, -1, -1, -1, -1}))) << ppd.value_or("unset");
    EXPECT_EQ(r.status, 0);
  }
}

TEST(Settings, JobOptionsNamingNoChoiceAreWarnedAboutAndChangeNoByte) {
  std::vector<PpdOption> options = JobOptions(0, 0, 0, 0, 1, 0);
  // MediaType and TrimTop are outside the six of Settings; they are added to show that the warning
  // is not limited to those.
  options.push_back({"MediaType", "Cut", {"Cut", "Feed", "LineFeed"}});
  options.push_back({"TrimTop", "1", {"0", "1"}});
  // Hides the Case of the whole file inside this test, as no Settings are needed here.
  struct Case {
    std::string options;
    // In the order in which the filter must write them; empty when no warning may appear. A
    // newline in a value must come out as a question mark, so that one warning stays one line.
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"StartCD=Drawer1", {"WARNING: StartCD=Drawer1 is no choice of the printer, StartCD=0 is used\n"}},
      {"Beep=yes", {"WARNING: Beep=yes is no choice of the printer, Beep=0 is used\n"}},
      {"MediaType=Bogus", {"WARNING: MediaType=Bogus is no choice of the printer, MediaType=Cut is used\n"}},
      {"StartCDPulse=2 EndCD=both PrintArea=middle",
       {"WARNING: EndCD=both is no choice of the printer, EndCD=0 is used\n",
        "WARNING: PrintArea=middle is no choice of the printer, PrintArea=1 is used\n"}},
      {"TrimTop=off", {"WARNING: TrimTop=off is no choice of the printer, TrimTop=1 is used\n"}},
      {"CutPages=1", {"WARNING: CutPages=1 ignored: the printer has no option CutPages\n"}},
      {"Beep='two\nlines'", {"WARNING: Beep=two?lines is no choice of the printer, Beep=0 is used\n"}},
      {"StartCDPulse=2 MediaType=cut TrimTop=1", {}},  // choices match whatever their case
      {"PageSize=80x400mm cpi=17 media=Roll", {}},       // not the driver's settings
  };
  TempDir dir;
  const std::string ppd = dir.Write("printer.ppd", PpdText("Tarkel Receipt", 0, options));
  const std::string raster = WriteRaster({UniformPage(1, NumberedLine(), 72)});
  // The yardstick is a run of the same PPD without job options, so an option that is warned about
  // must print exactly what the defaults print.
  const std::string bytes = RunFilter({.ppd = ppd, .input = raster}).out;
  for (const Case& c : cases) {
    Result r = RunFilter({.options = c.options, .ppd = ppd, .input = raster});
    // One settings line, the warnings and one StartPage line: with two warnings at least four
    // lines. This also keeps the iterators and the index below within the list.
    ASSERT_GE(r.err.size(), 2 + c.warnings.size()) << c.options;
    // Right after the settings line, before the job's first page.
    EXPECT_EQ(std::vector<std::string>(r.err.begin() + 1, r.err.begin() + 1 + c.warnings.size()), c.warnings)
        << c.options;
    // StartPage directly after the expected warnings proves that no further warning follows them
    // there.
    EXPECT_EQ(r.err[1 + c.warnings.size()], "DEBUG: StartPage...\n") << c.options;
    // A prefix test, as rfind from position 0 can match only at the start. The cases that begin
    // this way also set StartCDPulse to a valid choice other than its default, so they are not
    // held to the bytes of the defaults.
    if (c.options.rfind("StartCDPulse=2", 0) != 0) {
      EXPECT_EQ(Hex(r.out), Hex(bytes)) << c.options;
    }
    EXPECT_EQ(r.status, 0) << c.options;
  }
}

// A drawer kick that a job's options ask for is sent only when the job
// comes from this machine, names no origin (the filter run by hand), or
// the queue's PPD allows kicks from the network (NetworkDrawer); a job from
// elsewhere gets no more than the PPD's defaults kick, and a WARNING: line
// right after the settings line names its host.
TEST(Settings, DrawerKicksFromTheNetworkKeepToTheQueuesDefaults) {
  // The end pulse, print area and beep are fixed at 0, 1 and 0, which is why most expected
  // settings end that way. A null network_drawer leaves the option out of the PPD, and that must
  // refuse just as Deny does.
  auto ppd_options = [](int start_cd, int start_pulse, int end_cd, const char* network_drawer) {
    std::vector<PpdOption> options = JobOptions(start_cd, start_pulse, end_cd, 0, 1, 0);
    if (network_drawer) options.push_back({"NetworkDrawer", network_drawer, {"Deny", "Allow"}});
    return options;
  };
  const std::string refused_before =
      "WARNING: Not opening the cash drawer before printing: the job comes from 192.0.2.7 and the queue does not "
      "allow drawer kicks from the network (NetworkDrawer)\n";
  struct KickCase {
    const char* name;
    std::vector<PpdOption> ppd_options;
    std::string job_options;
    // What may still reach the printer, not what the job asks for. With a default StartCD=1 and a
    // job's StartCD=3 from the network it is 1, and the pulse falls back to the default along with
    // the drawers.
    Settings expected;
    std::vector<std::string> warnings;
  };
  const std::vector<KickCase> cases = {
      {"no origin", ppd_options(0, 0, 0, "Deny"), "StartCD=1", {1, 0, 0, 0, 1, 0}, {}},
      {"localhost", ppd_options(0, 0, 0, "Deny"), "StartCD=1 job-originating-host-name=localhost",
       {1, 0, 0, 0, 1, 0}, {}},
      {"LocalHost", ppd_options(0, 0, 0, "Deny"), "StartCD=3 job-originating-host-name=LocalHost",
       {3, 0, 0, 0, 1, 0}, {}},
      {"127.0.0.1", ppd_options(0, 0, 0, "Deny"), "EndCD=2 job-originating-host-name=127.0.0.1",
       {0, 0, 2, 0, 1, 0}, {}},
      {"127.8.9.10", ppd_options(0, 0, 0, "Deny"), "StartCD=1 job-originating-host-name=127.8.9.10",
       {1, 0, 0, 0, 1, 0}, {}},
      {"::1", ppd_options(0, 0, 0, "Deny"), "StartCD=1 job-originating-host-name=::1", {1, 0, 0, 0, 1, 0}, {}},
      {"[::1]", ppd_options(0, 0, 0, "Deny"), "StartCD=1 job-originating-host-name=[::1]", {1, 0, 0, 0, 1, 0}, {}},
      {"::ffff:127.0.0.1", ppd_options(0, 0, 0, "Deny"), "StartCD=1 job-originating-host-name=::ffff:127.0.0.1",
       {1, 0, 0, 0, 1, 0}, {}},
      {"192.0.2.7", ppd_options(0, 0, 0, "Deny"), "StartCD=1 job-originating-host-name=192.0.2.7",
       {0, 0, 0, 0, 1, 0}, {refused_before}},
      {"192.0.2.7 on a PPD without NetworkDrawer", ppd_options(0, 0, 0, nullptr),
       "StartCD=1 job-originating-host-name=192.0.2.7", {0, 0, 0, 0, 1, 0}, {refused_before}},
      {"both drawers after, from a name", ppd_options(0, 0, 0, "Deny"),
       "EndCD=3 EndCDPulse=4 job-originating-host-name=tablet.example",
       {0, 0, 0, 0, 1, 0},
       {"WARNING: Not opening the cash drawer after printing: the job comes from tablet.example and the queue does "
        "not allow drawer kicks from the network (NetworkDrawer)\n"}},
      {"addresses that only look like this machine", ppd_options(0, 0, 0, "Deny"),
       "StartCD=1 job-originating-host-name=128.0.0.1", {0, 0, 0, 0, 1, 0},
       {"WARNING: Not opening the cash drawer before printing: the job comes from 128.0.0.1 and the queue does not "
        "allow drawer kicks from the network (NetworkDrawer)\n"}},
      {"::2", ppd_options(0, 0, 0, "Deny"), "StartCD=1 job-originating-host-name=::2", {0, 0, 0, 0, 1, 0},
       {"WARNING: Not opening the cash drawer before printing: the job comes from ::2 and the queue does not allow "
        "drawer kicks from the network (NetworkDrawer)\n"}},
      {"localhost.example", ppd_options(0, 0, 0, "Deny"), "StartCD=1 job-originating-host-name=localhost.example",
       {0, 0, 0, 0, 1, 0},
       {"WARNING: Not opening the cash drawer before printing: the job comes from localhost.example and the queue "
        "does not allow drawer kicks from the network (NetworkDrawer)\n"}},
      {"a host name of two lines", ppd_options(0, 0, 0, "Deny"),
       "StartCD=1 job-originating-host-name='evil\nINFO: x'", {0, 0, 0, 0, 1, 0},
       {"WARNING: Not opening the cash drawer before printing: the job comes from evil?INFO: x and the queue does "
        "not allow drawer kicks from the network (NetworkDrawer)\n"}},
      {"an empty host name", ppd_options(0, 0, 0, "Deny"), "StartCD=1 job-originating-host-name=''",
       {0, 0, 0, 0, 1, 0},
       {"WARNING: Not opening the cash drawer before printing: the job comes from an unnamed host and the queue "
        "does not allow drawer kicks from the network (NetworkDrawer)\n"}},
      {"the queue allows the network", ppd_options(0, 0, 0, "Allow"),
       "StartCD=3 StartCDPulse=4 EndCD=1 job-originating-host-name=192.0.2.7", {3, 4, 1, 0, 1, 0}, {}},
      {"the job's own NetworkDrawer=Allow", ppd_options(0, 0, 0, "Deny"),
       "NetworkDrawer=Allow StartCD=1 job-originating-host-name=192.0.2.7", {0, 0, 0, 0, 1, 0},
       {"WARNING: NetworkDrawer=Allow ignored: only the queue's default counts (lpadmin -p QUEUE -o "
        "NetworkDrawer=Allow)\n",
        refused_before}},
      {"the queue's default kick, no job option", ppd_options(1, 2, 2, "Deny"),
       "job-originating-host-name=192.0.2.7", {1, 2, 2, 0, 1, 0}, {}},
      {"the job asks for the queue's default kick", ppd_options(1, 2, 0, "Deny"),
       "StartCD=1 StartCDPulse=2 job-originating-host-name=192.0.2.7", {1, 2, 0, 0, 1, 0}, {}},
      {"the job asks for fewer drawers than the defaults", ppd_options(3, 0, 0, "Deny"),
       "StartCD=2 job-originating-host-name=192.0.2.7", {2, 0, 0, 0, 1, 0}, {}},
      {"the job turns the default kick off", ppd_options(1, 0, 0, "Deny"),
       "StartCD=0 job-originating-host-name=192.0.2.7", {0, 0, 0, 0, 1, 0}, {}},
      {"the job asks for more drawers than the defaults", ppd_options(1, 0, 0, "Deny"),
       "StartCD=3 job-originating-host-name=192.0.2.7", {1, 0, 0, 0, 1, 0},
       {"WARNING: Opening the cash drawer before printing as the queue's defaults do (StartCD=1 StartCDPulse=0), "
        "not as the job asks: the job comes from 192.0.2.7 and the queue does not allow drawer kicks from the "
        "network (NetworkDrawer)\n"}},
      {"the job asks for another pulse", ppd_options(1, 0, 0, "Deny"),
       "StartCDPulse=4 job-originating-host-name=192.0.2.7", {1, 0, 0, 0, 1, 0},
       {"WARNING: Opening the cash drawer before printing as the queue's defaults do (StartCD=1 StartCDPulse=0), "
        "not as the job asks: the job comes from 192.0.2.7 and the queue does not allow drawer kicks from the "
        "network (NetworkDrawer)\n"}},
      {"the job's pulse without a kick", ppd_options(0, 0, 0, "Deny"),
       "StartCDPulse=4 job-originating-host-name=192.0.2.7", {0, 4, 0, 0, 1, 0}, {}},
  };
  TempDir dir;
  const std::string raster = WriteRaster({UniformPage(1, NumberedLine(), 72)});
  for (const KickCase& c : cases) {
    // Rewritten for each case because the permission and the default kicks are read from the PPD.
    const std::string ppd = dir.Write("printer.ppd", PpdText("Tarkel Receipt", 0, c.ppd_options));
    Result r = RunFilter({.options = c.job_options, .ppd = ppd, .input = raster});
    ASSERT_GE(r.err.size(), 2 + c.warnings.size()) << c.name << "\n" << r.Err();
    // Starts at 1 to step over the settings line. The whole list is compared, so both the wording
    // and the order of the warnings count.
    EXPECT_EQ(std::vector<std::string>(r.err.begin() + 1, r.err.begin() + 1 + c.warnings.size()), c.warnings)
        << c.name;
    EXPECT_EQ(r.err[1 + c.warnings.size()], "DEBUG: StartPage...\n") << c.name;
    EXPECT_EQ(Hex(r.out), Hex(JobBytes(c.expected))) << c.name;
    // A refused kick is no failure of the job: the receipt prints and the filter still exits with
    // 0.
    EXPECT_EQ(r.status, 0) << c.name;
  }
}

}  // namespace
