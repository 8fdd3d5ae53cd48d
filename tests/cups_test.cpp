// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// The driver under the real CUPS: the PPDs pass cupstestppd, cupsfilter
// turns a PDF and a PNG into the printer's bytes through CUPS's own
// converters and this filter, and a private cupsd prints and cancels jobs
// on a queue made from the PPD.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <cups/cups.h>
// The CUPS 1.2 PPD interfaces are deprecated in today's headers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <cups/ppd.h>
#include <cups/raster.h>
#pragma GCC diagnostic pop

#include "driver_facts.h"
#include "expect.h"
#include "png_file.h"
#include "private_cups.h"

using namespace harness;
using namespace expect;

namespace {

const std::string kPpdDir = PPD_DIR;
const std::string kSourceDir = SOURCE_DIR;

// A 1-bit picture for the image path: a frame and a filled square.
std::string WriteTestPng(const std::string& path) {
  png_file::Image image(400, 300);
  for (int x = 0; x < 400; x++)
    for (int y : {0, 1, 298, 299}) image.Set(x, y, true);
  for (int y = 0; y < 300; y++)
    for (int x : {0, 1, 398, 399}) image.Set(x, y, true);
  for (int y = 100; y < 200; y++)
    for (int x = 150; x < 250; x++) image.Set(x, y, true);
  png_file::Write(path, image);
  return path;
}

TEST(Ppd, EveryPpdPassesCupstestppd) {
  // cupstestppd looks for the filter where the install puts it, below a root
  // folder of the test's own.
  TempDir root;
  Result serverbin = RunFilter({.args = std::vector<std::string>{"--serverbin"}, .program = "cups-config"});
  std::string filter_dir = root.path() + serverbin.out.substr(0, serverbin.out.find('\n')) + "/filter";
  std::filesystem::create_directories(filter_dir);
  for (const std::string& filter : DriverFilters())
    std::filesystem::copy_file(filter, filter_dir + "/" + std::filesystem::path(filter).filename().string());
  // cupstestppd takes a filter only when root owns it, as CUPS runs only
  // such filters.  A normal user cannot give root the copies: cupstestppd
  // leaves the filters out (-I filters), and the test checks of each
  // filter the PPD names what it can, that it is there, a program, and
  // that nobody but its owner may write it.
  const bool root_owned = geteuid() == 0;
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(kPpdDir)) {
    std::vector<std::string> args = {"-R", root.path(), entry.path().string()};
    if (!root_owned) args.insert(args.begin(), {"-I", "filters"});
    Result r = RunFilter({.args = args, .program = "cupstestppd"});
    EXPECT_EQ(r.status, 0) << r.out << r.Err();
    EXPECT_NE(r.out.find("PASS"), std::string::npos) << r.out;
    count++;
    if (root_owned) continue;
    std::istringstream ppd(ReadFile(entry.path().string()));
    int filters = 0;
    std::set<std::string> named;
    for (std::string line; std::getline(ppd, line);) {
      if (!StartsWith(line, "*cupsFilter: \"")) continue;
      const std::string name = line.substr(line.rfind(' ') + 1, line.rfind('"') - line.rfind(' ') - 1);
      named.insert(name);
      const std::string program = filter_dir + "/" + name;
      struct stat st;
      ASSERT_EQ(stat(program.c_str(), &st), 0) << program << " named in " << entry.path();
      EXPECT_TRUE(S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0111) << program << " is no program for all";
      EXPECT_EQ(st.st_mode & 022, 0u) << program << " may be written by others";
      filters++;
    }
    // CUPS raster, PNG, JPEG, text, the two banners, PWG and Apple raster,
    // each by one of the driver's filters, every one of them named.
    EXPECT_EQ(filters, 8) << entry.path();
    std::set<std::string> driver_filters;
    for (const std::string& filter : DriverFilters())
      driver_filters.insert(std::filesystem::path(filter).filename().string());
    EXPECT_EQ(named, driver_filters) << entry.path();
  }
  EXPECT_EQ(count, 2);
}

TEST(Ppd, ModelsAndTheirOptions) {
  std::string receipt = ReadFile(kPpdDir + "/tr80.ppd");
  std::string telvane = ReadFile(kPpdDir + "/tr80tel.ppd");
  EXPECT_NE(receipt.find("*cupsModelNumber: 0\n"), std::string::npos);
  EXPECT_EQ(receipt.find("TELVANE"), std::string::npos);
  EXPECT_NE(telvane.find("*NickName: \"Tarkel TR80 TELVANE"), std::string::npos);
  for (const std::string& ppd : {receipt, telvane}) {
    EXPECT_NE(ppd.find("*cupsFilter: \"application/vnd.cups-raster 0 rastertotarkel\""), std::string::npos);
    for (const char* line : {"*DefaultStartCD: 0", "*DefaultEndCD: 0", "*DefaultPrintArea: 1",
                             "*DefaultBeep: 0", "*DefaultResolution: 180dpi", "*StartCDPulse 2/150 ms:",
                             "*StartCD 1/Drawer 1:", "cupsRowCount 24", "*MediaType Feed/",
                             "*OpenUI *MediaType/Cut or feed after printing:", "*DefaultMediaType: Cut\n",
                             "*DefaultTrimTop: 1\n", "*DefaultCutPages: 1\n", "*cupsManualCopies: True\n",
                             "*DefaultPageSize: 80x5000mm\n", "*cupsFilter: \"image/png 0 imagetotarkel\"",
                             "*cupsFilter: \"image/jpeg 0 imagetotarkel\"", "*cupsFilter: \"text/plain 0 texttotarkel\"",
                             "*cupsFilter: \"application/vnd.cups-banner 0 bannertotarkel\"",
                             "*cupsFilter: \"application/vnd.cups-pdf-banner 0 bannertotarkel\"",
                             "*OpenGroup: InstallableOptions/", "*DefaultNetworkDrawer: Deny\n",
                             "*NetworkDrawer Allow/"})
      EXPECT_NE(ppd.find(line), std::string::npos) << line;
    // Every page's imageable area is the 512 dots of the head at 180 dpi.
    int sizes = 0;
    for (size_t at = ppd.find("*ImageableArea "); at != std::string::npos; at = ppd.find("*ImageableArea ", at + 1)) {
      double left, bottom, right, top;
      ASSERT_EQ(sscanf(ppd.c_str() + ppd.find('"', at), "\"%lf %lf %lf %lf", &left, &bottom, &right, &top), 4);
      EXPECT_NEAR((right - left) * 180 / 72, 512, 0.01) << ppd.substr(at, 40);
      sizes++;
    }
    EXPECT_EQ(sizes, 8);
  }
}

// Every choice of every option is one that CUPS reads as written and sets
// a page up with: its text is the whole text of its line in the PPD (a
// colon in a text would end it there and spill the rest into the choice's
// PostScript), and its PostScript gives a page header.
TEST(Ppd, EveryChoiceReadsAsWrittenAndSetsUpAPage) {
  for (const char* name : {"tr80.ppd", "tr80tel.ppd"}) {
    SCOPED_TRACE(name);
    const std::string path = kPpdDir + "/" + name;
    const std::string lines = ReadFile(path);
    ppd_file_t* ppd = ppdOpenFile(path.c_str());
    ASSERT_NE(ppd, nullptr);
    // Marking choices walks the options with ppdFirstOption too: the
    // options come from the groups here.
    std::vector<ppd_option_t*> options;
    for (int g = 0; g < ppd->num_groups; g++)
      for (int o = 0; o < ppd->groups[g].num_options; o++) options.push_back(&ppd->groups[g].options[o]);
    int choices = 0;
    for (ppd_option_t* option : options) {
      for (int i = 0; i < option->num_choices; i++) {
        const ppd_choice_t& choice = option->choices[i];
        const std::string setting = std::string(option->keyword) + "=" + choice.choice;
        if (strcmp(choice.choice, "Custom") == 0) continue;  // CUPS's own, from CustomPageSize
        const std::string line = std::string("\n*") + option->keyword + " " + choice.choice + "/" + choice.text + ": \"";
        EXPECT_NE(lines.find(line), std::string::npos) << setting << " reads as \"" << choice.text << "\"";
        ppdMarkDefaults(ppd);
        ppdMarkOption(ppd, option->keyword, choice.choice);
        cups_page_header2_t header;
        EXPECT_EQ(cupsRasterInterpretPPD(&header, ppd, 0, nullptr, nullptr), 0)
            << setting << ": " << cupsRasterErrorString();
        choices++;
      }
    }
    EXPECT_GT(choices, 40);
    ppdClose(ppd);
  }
}

// What the filters and the printer application take from driver_facts.h
// is what the PPDs say: the page header that CUPS makes from them, the
// options the filter reads and the media types in cupsMediaType's order.
TEST(Ppd, PageHeaderAndChoicesAreTheDriversFacts) {
  for (const char* name : {"tr80.ppd", "tr80tel.ppd"}) {
    SCOPED_TRACE(name);
    ppd_file_t* ppd = ppdOpenFile((kPpdDir + "/" + name).c_str());
    ASSERT_NE(ppd, nullptr);
    ppdMarkDefaults(ppd);
    cups_page_header2_t header;
    ASSERT_EQ(cupsRasterInterpretPPD(&header, ppd, 0, nullptr, nullptr), 0) << cupsRasterErrorString();
    EXPECT_EQ(header.cupsWidth, unsigned(tarkel::kHeadDots));
    EXPECT_EQ(header.cupsBytesPerLine, unsigned(tarkel::kHeadBytes));
    EXPECT_EQ(header.HWResolution[0], unsigned(tarkel::kHeadDpi));
    EXPECT_EQ(header.HWResolution[1], unsigned(tarkel::kHeadDpi));
    EXPECT_EQ(header.cupsRowCount, tarkel::kRowCount);
    EXPECT_EQ(header.Margins[0], tarkel::kPageHeaderLeftMargin);
    EXPECT_EQ(header.Margins[1], 0u);
    EXPECT_NEAR(ppd->sizes[0].left, tarkel::kSideMarginPoints, 0.001);
    EXPECT_NEAR(ppd->sizes[0].width - ppd->sizes[0].right, tarkel::kSideMarginPoints, 0.001);
    for (const char* keyword : {tarkel::kStartDrawerOption, tarkel::kStartPulseOption, tarkel::kEndDrawerOption,
                                tarkel::kEndPulseOption, tarkel::kPrintAreaOption, tarkel::kBeepOption,
                                tarkel::kMediaTypeOption, tarkel::kTrimTopOption, tarkel::kCutPagesOption,
                                tarkel::kPrinterStatusOption})
      EXPECT_NE(ppdFindOption(ppd, keyword), nullptr) << keyword;
    ppd_option_t* media = ppdFindOption(ppd, tarkel::kMediaTypeOption);
    ASSERT_NE(media, nullptr);
    ASSERT_EQ(media->num_choices, tarkel::kMediaTypeCount);
    for (int type = 0; type < tarkel::kMediaTypeCount; type++) {
      EXPECT_STREQ(media->choices[type].choice, tarkel::kMediaTypeChoices[type]);
      ppdMarkDefaults(ppd);
      ppdMarkOption(ppd, tarkel::kMediaTypeOption, tarkel::kMediaTypeChoices[type]);
      ASSERT_EQ(cupsRasterInterpretPPD(&header, ppd, 0, nullptr, nullptr), 0);
      EXPECT_EQ(header.cupsMediaType, unsigned(type)) << tarkel::kMediaTypeChoices[type];
    }
    // A setting of the queue: print dialogs leave the installable options out.
    ppd_option_t* network = ppdFindOption(ppd, tarkel::kNetworkDrawerOption);
    ASSERT_NE(network, nullptr);
    EXPECT_STREQ(network->defchoice, tarkel::kNetworkDrawerDeny);
    EXPECT_NE(ppdFindChoice(network, tarkel::kNetworkDrawerAllow), nullptr);
    ppd_group_t* installable = nullptr;
    for (int g = 0; g < ppd->num_groups; g++)
      if (strcmp(ppd->groups[g].name, "InstallableOptions") == 0) installable = &ppd->groups[g];
    ASSERT_NE(installable, nullptr);
    ASSERT_EQ(installable->num_options, 1);
    EXPECT_EQ(&installable->options[0], network);
    ppd_option_t* area = ppdFindOption(ppd, tarkel::kPrintAreaOption);
    ASSERT_NE(area, nullptr);
    for (int position : {tarkel::kPrintAreaLeft, tarkel::kPrintAreaCentre, tarkel::kPrintAreaRight})
      EXPECT_NE(ppdFindChoice(area, std::to_string(position).c_str()), nullptr) << position;
    ppdClose(ppd);
  }
}

// The private server-bin folder that cupsfilter and cupsd run from links
// the system's programs and copies the build's beside them, without writing
// through a link into the system's folder, where an installed filter of the
// same name may be running.
TEST(ServerBin, NeverWritesTheSystemFolder) {
  TempDir system, own;
  const std::string installed = "#!/bin/sh\n# the installed filter\n";
  std::filesystem::create_directories(system.path() + "/filter");
  std::filesystem::create_directories(system.path() + "/backend");
  std::filesystem::create_directories(system.path() + "/daemon");
  system.Write("filter/rastertotarkel", installed);
  system.Write("filter/pdftopdf", "#!/bin/sh\n");
  system.Write("backend/capture", "#!/bin/sh\n");
  chmod((system.path() + "/filter/rastertotarkel").c_str(), 0755);
  const std::string built = ReadFile(FilterPath());
  for (int run = 1; run <= 2; run++) {  // a second run finds the folder made
    Result r = RunFilter({.args = std::vector<std::string>{"SYSTEM_SERVERBIN=" + system.path(), "bash",
                                                           kSourceDir + "/scripts/cups-serverbin.sh", own.path(),
                                                           "--filter", FilterPath(), "--backend", CAPTURE_BACKEND},
                          .program = "env"});
    ASSERT_EQ(r.status, 0) << r.Err();
    EXPECT_TRUE(ReadFile(system.path() + "/filter/rastertotarkel") == installed)
        << "run " << run << ": the installed filter was written";
    EXPECT_EQ(ReadFile(system.path() + "/backend/capture"), "#!/bin/sh\n") << "run " << run;
    const std::string serverbin = own.path() + "/serverbin";
    EXPECT_FALSE(std::filesystem::is_symlink(serverbin + "/filter/rastertotarkel"));
    EXPECT_TRUE(ReadFile(serverbin + "/filter/rastertotarkel") == built) << "not the build's filter";
    EXPECT_FALSE(std::filesystem::is_symlink(serverbin + "/backend/capture"));
    EXPECT_EQ(std::filesystem::read_symlink(serverbin + "/filter/pdftopdf"), system.path() + "/filter/pdftopdf");
    EXPECT_EQ(std::filesystem::read_symlink(serverbin + "/daemon"), system.path() + "/daemon");
    EXPECT_EQ(ReadFile(own.path() + "/cups-files.conf"), "ServerBin " + serverbin + "\n");
  }
}

// The picture filter fails a job it cannot print with a message, before
// the printer gets a byte, and makes the copies that the PPD leaves to it.
TEST(ImageFilter, PicturesItCannotPrintFailTheJobWithAMessage) {
  TempDir dir;
  ASSERT_EQ(MakeServerBin(dir.path()).status, 0);
  png_file::Image picture(64, 8);
  picture.Set(0, 0, true);
  png_file::Write(dir.path() + "/dot.png", picture);
  const std::string png = ReadFile(dir.path() + "/dot.png");
  // Past 65535 rows: 11.3 m, which prints, and 19.8 m, which does not.
  auto tall = [&](int width, int height) {
    png_file::Image long_picture(width, height);
    long_picture.Set(0, height - 1, true);
    png_file::Write(dir.path() + "/long.png", long_picture);
    return ReadFile(dir.path() + "/long.png");
  };
  struct Case {
    const char* name;
    std::string input;
    std::string ppd;
    std::string copies;
    int status;
    std::string message;  // the start of the last line of standard error
  };
  const std::vector<Case> cases = {
      {"plain text", "hello\n", "tr80.ppd", "1", 1, "ERROR: Unable to print the picture: not a PNG or JPEG picture"},
      {"PNG cut short", png.substr(0, png.size() / 2), "tr80.ppd", "1", 1, "ERROR: Unable to print the picture: damaged PNG"},
      {"JPEG signature only", "\xFF\xD8\xFF\xE0", "tr80.ppd", "1", 1, "ERROR: Unable to print the picture: damaged JPEG"},
      {"no PPD", png, "", "1", 1, "ERROR: The printer's PPD file could not be read"},
      // 1 x 65535 pixels that say 180 x 0.15 dpi: 77 million rows, whose
      // bytes overflowed a 32-bit size_t and the page buffer with it.
      {"a picture 10.9 km long", ReadFile(kSourceDir + "/tests/fixtures/tall.png"), "tr80.ppd", "1", 1,
       "ERROR: Unable to print the picture: it would print 10922.5 m long, longer than the longest page, 18.5 m"},
      {"a picture 19.8 m long", tall(400, 140000), "tr80.ppd", "1", 1,
       "ERROR: Unable to print the picture: it would print 19.8 m long, longer than the longest page, 18.5 m"},
      {"a picture 11.3 m long", tall(512, 80000), "tr80.ppd", "1", 0, "INFO: CUPS v1.2.0 is ready to print."},
      {"a good picture", png, "tr80.ppd", "1", 0, "INFO: CUPS v1.2.0 is ready to print."},
      {"two copies", png, "tr80.ppd", "2", 0, "INFO: CUPS v1.2.0 is ready to print."},
  };
  for (const Case& c : cases) {
    Result r = RunFilter({.ppd = c.ppd.empty() ? "" : kPpdDir + "/" + c.ppd,
                          .input = c.input,
                          .args = std::vector<std::string>{"CUPS_SERVERBIN=" + dir.path() + "/serverbin",
                                                           DriverFilters()[1], "1", "user", "title", c.copies, ""},
                          .program = "env"});
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.Err();
    ASSERT_FALSE(r.err.empty()) << c.name;
    EXPECT_EQ(r.err.back().rfind(c.message, 0), 0u) << c.name << ": " << r.err.back();
    size_t pages = 0;
    for (size_t at = r.out.find(kPrinterStart); at != std::string::npos; at = r.out.find(kPrinterStart, at + 1)) pages++;
    EXPECT_EQ(pages, c.status ? 0u : size_t(std::stoi(c.copies))) << c.name;
    if (c.status) {
      EXPECT_EQ(r.out, "") << c.name;
    }
  }
}

// The banner filter fails a file that is no banner, or a queue without its
// PPD, with a message, before the printer gets a byte.
TEST(BannerFilter, FilesItCannotPrintFailTheJobWithAMessage) {
  TempDir dir;
  ASSERT_EQ(MakeServerBin(dir.path()).status, 0);
  const std::string testprint = ReadFile("/usr/share/cups/data/testprint");
  struct Case {
    const char* name;
    std::string input;
    bool ppd;
    std::string message;  // the last line of standard error
  };
  const std::vector<Case> cases = {
      {"plain text", "hello\n", true, "ERROR: Unable to print the banner: not a CUPS banner file\n"},
      {"an empty file", "", true, "ERROR: Unable to print the banner: not a CUPS banner file\n"},
      {"no PPD", testprint, false, "ERROR: The printer's PPD file could not be read\n"},
  };
  for (const Case& c : cases) {
    Result r = RunFilter({.ppd = c.ppd ? kPpdDir + "/tr80.ppd" : "",
                          .input = c.input,
                          .args = std::vector<std::string>{"CUPS_SERVERBIN=" + dir.path() + "/serverbin",
                                                           DriverFilters()[3], "1", "user", "title", "1", ""},
                          .program = "env"});
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.Err();
    EXPECT_EQ(r.Err(), c.message) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
  }
}

// The driver's filters that hand their pages to rastertotarkel, with the
// printer refusing the bytes (standard output on a full device, or on a
// descriptor open for reading only): the job fails with the one error of
// the program that writes to the printer, whatever the programs before it
// in the chain meet when it stops, and no program of the chain tries to
// send the printer anything after the refused write.
TEST(DriverFilters, RefusedWritesFailTheJobWithOneError) {
  TempDir dir;
  ASSERT_EQ(MakeServerBin(dir.path()).status, 0);
  const std::string png = WriteTestPng(dir.path() + "/picture.png");
  std::string text;
  for (int i = 1; i <= 400; i++) text += "Line " + std::to_string(i) + "\n";
  const std::string txt = dir.Write("text.txt", text);
  // A job for each of the driver's filters.
  const std::map<std::string, std::string> jobs = {
      {"rastertotarkel", dir.Write("job.ras", WriteRaster({UniformPage(300, Repeat(0x5A, 64))}))},
      {"imagetotarkel", png},
      {"texttotarkel", txt},
      {"bannertotarkel", "/usr/share/cups/data/testprint"},
      {"pwgtotarkel", dir.Write("job.pwg", WriteRaster({PhonePage(300, 1)}, CUPS_RASTER_WRITE_PWG))},
  };
  struct Output {
    const char* name;
    std::string file;
    bool read_only;
    std::string reason;
  };
  const std::vector<Output> outputs = {{"full device", "/dev/full", false, "No space left on device"},
                                       {"descriptor open for reading", dir.Write("ro", ""), true, "Bad file descriptor"}};
  for (const std::string& filter : DriverFilters())
    for (const Output& output : outputs) {
      const std::string name = std::filesystem::path(filter).filename();
      SCOPED_TRACE(name + " to a " + output.name);
      ASSERT_EQ(jobs.count(name), 1u) << "no job for " << name;
      // LeakSanitizer cannot run under strace.
      const std::string log = dir.path() + "/strace.log";
      Result r = RunFilter({.ppd = kPpdDir + "/tr80.ppd",
                            .args = std::vector<std::string>{"CUPS_SERVERBIN=" + dir.path() + "/serverbin",
                                                             "ASAN_OPTIONS=detect_leaks=0", "strace", "-f", "-y", "-o",
                                                             log, "-e", "trace=write,writev", "-xx", filter, "1", "user",
                                                             "title", "1", "", jobs.at(name)},
                            .program = "env",
                            .output_file = output.file,
                            .output_read_only = output.read_only});
      EXPECT_EQ(r.status, 1) << r.Err();
      EXPECT_EQ(r.signal, 0);
      std::vector<std::string> errors;
      for (const std::string& line : r.err)
        if (line.rfind("ERROR:", 0) == 0) errors.push_back(line);
      EXPECT_EQ(errors, std::vector<std::string>{"ERROR: Unable to send print data to the printer: " + output.reason + "\n"})
          << r.Err();
      EXPECT_EQ(r.Err().find("ready to print"), std::string::npos);
      const std::vector<OutputWrite> writes = WritesToStandardOutput(log, output.file);
      ASSERT_FALSE(writes.empty());
      for (size_t i = 0; i < writes.size(); i++)
        EXPECT_EQ(writes[i].result < 0, i + 1 == writes.size()) << "write " << i << " of " << writes.size();
    }
}

class Cupsfilter : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(MakeServerBin(dir.path()).status, 0); }

  Result Print(const std::string& ppd, const std::string& file, const std::vector<std::string>& options) {
    return RunCupsfilter(dir.path(), kPpdDir + "/" + ppd, file, options);
  }
  TempDir dir;
};

TEST_F(Cupsfilter, DocumentsBecomeThePrinterStream) {
  std::string png = WriteTestPng(dir.path() + "/picture.png");
  std::string pdf = kSourceDir + "/examples/receipt.pdf";
  struct Case {
    const char* name;
    std::string ppd, file;
    std::vector<std::string> options;
    std::string begin, end;
  };
  const std::vector<Case> cases = {
      {"PDF, drawer 1, beep", "tr80.ppd", pdf, {"StartCD=1", "Beep=1", "PageSize=80x150mm"},
       DrawerKick(1, 0) + kPrinterStart, "\x0C" + kBeep + kFeedAndCut + kReset},
      {"PDF, both drawers after, no cut", "tr80.ppd", pdf,
       {"EndCD=3", "EndCDPulse=4", "MediaType=Feed", "PageSize=80x150mm"}, kPrinterStart,
       "\x0C" + DrawerKick(1, 4) + DrawerKick(2, 4) + kNoBeep + kFeedNoCut + kReset},
      {"PNG, drawer 2 with 150 ms, line feed", "tr80.ppd", png,
       {"StartCD=2", "StartCDPulse=2", "MediaType=LineFeed"}, DrawerKick(2, 2) + kPrinterStart,
       "\x0C" + kNoBeep + kLineFeed + kReset},
      {"PNG, upside down", "tr80tel.ppd", png, {"Beep=1"}, kUpsideDown + kPrinterStart,
       "\x0C" + kBeep + kFeedAndCut + kReset},
  };
  for (const Case& c : cases) {
    Result r = Print(c.ppd, c.file, c.options);
    EXPECT_EQ(r.status, 0) << c.name << "\n" << r.Err();
    EXPECT_TRUE(StartsWith(r.out, c.begin)) << c.name << ": " << Hex(r.out.substr(0, 40));
    EXPECT_TRUE(EndsWith(r.out, c.end)) << c.name << ": " << Hex(r.out.substr(r.out.size() - std::min<size_t>(r.out.size(), 40)));
    EXPECT_NE(r.out.find(BandHeader(0, 48)), std::string::npos) << c.name;
    EXPECT_NE(r.Err().find("INFO: CUPS v1.2.0 is ready to print."), std::string::npos) << c.name;
  }
}

TEST_F(PrivateCups, PrintsAJobWithOptions) {
  std::string capture = dir.path() + "/out/job.bin";
  AddQueue("capture:" + capture);
  int id = Submit(kSourceDir + "/examples/receipt.pdf",
                  {"StartCD=3", "StartCDPulse=1", "Beep=1", "MediaType=Feed", "PageSize=80x150mm"});
  ASSERT_GT(id, 0);
  EXPECT_EQ(WaitForJobEnd(id), IPP_JSTATE_COMPLETED);
  std::string bytes = ReadFile(capture);
  EXPECT_TRUE(StartsWith(bytes, DrawerKick(1, 1) + DrawerKick(2, 1) + kPrinterStart)) << Hex(bytes.substr(0, 40));
  EXPECT_NE(bytes.find(BandHeader(0, 48)), std::string::npos);
  EXPECT_TRUE(EndsWith(bytes, "\x0C" + kBeep + kFeedNoCut + kReset));
}

// A cancelled job ends at once with the NUL flush, the page end and the
// reset: CUPS raster straight to rastertotarkel, and a phone's PWG raster,
// whose pwgtotarkel passes CUPS's SIGTERM on to it.
TEST_F(PrivateCups, CancelledJobEndsWithTheNulFlushAndReset) {
  Page page = UniformPage(20000, Repeat(0x5A, 64));
  page.header.Margins[0] = 11;
  struct Case {
    const char* name;
    std::string raster;
    size_t whole;  // the page's bytes
  };
  const std::vector<Case> cases = {
      {"CUPS raster", dir.Write("long.ras", WriteRaster({page})), 20000u * 64},
      // The 5 m default paper, all of it.
      {"PWG raster", dir.Write("long.pwg", WriteRaster({PhonePage(35433, 1)}, CUPS_RASTER_WRITE_PWG)), 35433u * 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string queue = c.name[0] == 'C' ? "cupsraster" : "pwgraster";
    const std::string capture = dir.path() + "/out/" + queue + ".bin";
    // A slow printer, so the filter is still on its page when the job is cancelled.
    AddQueue("capture:" + capture + "?delay=20", PPD_DIR "/tr80.ppd", queue);
    int id = Submit(c.raster, {}, queue);
    ASSERT_GT(id, 0);
    for (int i = 0; i < 300; i++) {
      struct stat st;
      if (stat(capture.c_str(), &st) == 0 && st.st_size > 8192) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Cups("cancel", {std::to_string(id)});
    EXPECT_EQ(WaitForJobEnd(id), IPP_JSTATE_CANCELED);
    // The backend goes on copying what the filter sent until the filter ends.
    std::string bytes;
    for (int i = 0; i < 500 && !EndsWith(bytes = ReadFile(capture), kReset); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_LT(bytes.size(), c.whole) << "the whole page was sent";
    EXPECT_TRUE(StartsWith(bytes, kPrinterStart));
    EXPECT_TRUE(EndsWith(bytes, Repeat(0, 3 * 2880) + "\x0C" + kReset))
        << Hex(bytes.substr(bytes.size() - std::min<size_t>(bytes.size(), 40)));
  }
}

// The driver as cmake --install lays it out, found by the scheduler's
// driver list: a copy of DESTDIR's PPD folder serves as the scheduler's
// model folder.
class InstalledDriver : public PrivateCups {
 protected:
  void SetUp() override {
    // The scheduler's helpers run as an unprivileged user and read it.
    chmod(install.path().c_str(), 0755);
    root_ = install.path() + "/root";
    Result r = RunFilter({.args = std::vector<std::string>{"DESTDIR=" + root_, "cmake", "--install", BUILD_DIR},
                          .program = "env"});
    ASSERT_EQ(r.status, 0) << r.out << r.Err();
    data_dir_ = install.path() + "/data";
    std::filesystem::create_directories(data_dir_);
    for (const auto& entry : std::filesystem::directory_iterator("/usr/share/cups"))
      if (entry.path().filename() != "model")
        std::filesystem::create_directory_symlink(entry.path(), data_dir_ + "/" + entry.path().filename().string());
    std::filesystem::copy(root_ + "/usr/share/ppd", data_dir_ + "/model", std::filesystem::copy_options::recursive);
    PrivateCups::SetUp();
  }
  TempDir install;
  std::string root_;
};

TEST_F(InstalledDriver, IsListedAndMakesAQueueThatPrints) {
  Result serverbin = RunFilter({.args = std::vector<std::string>{"--serverbin"}, .program = "cups-config"});
  struct stat st;
  for (const char* name : {"rastertotarkel", "imagetotarkel", "texttotarkel", "bannertotarkel", "pwgtotarkel"}) {
    std::string filter = root_ + serverbin.out.substr(0, serverbin.out.find('\n')) + "/filter/" + name;
    ASSERT_EQ(stat(filter.c_str(), &st), 0) << filter;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << name;
    EXPECT_EQ(st.st_uid, getuid()) << name;
  }
  for (const char* ppd : {"tr80.ppd", "tr80tel.ppd"}) {
    ASSERT_EQ(stat((root_ + "/usr/share/ppd/tarkel/" + ppd).c_str(), &st), 0) << ppd;
    EXPECT_EQ(st.st_mode & 07777, 0644u) << ppd;
  }

  Result models = Cups("lpinfo", {"-m"});
  EXPECT_NE(models.out.find("tarkel/tr80.ppd Tarkel TR80 Receipt Printer, 1.1\n"), std::string::npos) << models.out;
  EXPECT_NE(models.out.find("tarkel/tr80tel.ppd Tarkel TR80 TELVANE Upside Down Receipt Printer, 1.1\n"),
            std::string::npos)
      << models.out;

  std::string capture = dir.path() + "/out/installed.bin";
  Cups("lpadmin", {"-p", "tarkel", "-E", "-v", "capture:" + capture, "-m", "tarkel/tr80tel.ppd"});
  int id = Submit(kSourceDir + "/examples/receipt.pdf", {"PageSize=80x150mm", "EndCD=1"});
  ASSERT_GT(id, 0);
  EXPECT_EQ(WaitForJobEnd(id), IPP_JSTATE_COMPLETED);
  std::string bytes = ReadFile(capture);
  EXPECT_TRUE(StartsWith(bytes, kUpsideDown + kPrinterStart)) << Hex(bytes.substr(0, 40));
  EXPECT_TRUE(EndsWith(bytes, "\x0C" + DrawerKick(1, 0) + kNoBeep + kFeedAndCut + kReset));
}

}  // namespace
