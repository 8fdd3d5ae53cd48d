// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// The package cross-built for another architecture (tests/cross_build.sh),
// its programs run under qemu-user as a board of that architecture runs
// them: they are that architecture's programs, and for the same input they
// give the printer bytes, messages and pictures of this machine's build;
// its printer application prints a PWG job to a printer on 127.0.0.1 with
// the bytes of this machine's.  tests/emulated.sh runs these with
// TARKEL_CROSS_DIR and TARKEL_CROSS_ARCH set; without them they skip.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>

#include "expect.h"
#include "png_file.h"
#include "printer_app.h"

using namespace harness;
using namespace expect;

namespace {

// Where a build's programs are: this machine's, or the other
// architecture's launchers, which run them under qemu-user.
struct Programs {
  std::string filter_dir;  // rastertotarkel, imagetotarkel, texttotarkel, bannertotarkel, pwgtotarkel
  std::string preview, app, ppd_dir;
  std::vector<std::string> Filters() const {
    return {filter_dir + "/rastertotarkel", filter_dir + "/imagetotarkel", filter_dir + "/texttotarkel",
            filter_dir + "/bannertotarkel", filter_dir + "/pwgtotarkel"};
  }
};

// This machine's build.
const Programs kThisMachine = {BUILT_FILTER_DIR, BUILT_PREVIEW, APP_PATH, PPD_DIR};

// The programs of the package, where it installs them.
constexpr const char* kPackagedPrograms[] = {
    "usr/lib/cups/filter/rastertotarkel", "usr/lib/cups/filter/imagetotarkel", "usr/lib/cups/filter/texttotarkel",
    "usr/lib/cups/filter/bannertotarkel", "usr/lib/cups/filter/pwgtotarkel",   "usr/bin/receipt-preview",
    "usr/bin/tarkel-printer-app",         "usr/bin/tarkel-virtual-printer"};

class CrossBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dir = getenv("TARKEL_CROSS_DIR");
    const char* arch = getenv("TARKEL_CROSS_ARCH");
    if (!dir || !arch) GTEST_SKIP() << "tests/emulated.sh runs these against another architecture's build";
    dir_ = dir;
    arch_ = arch;
    emulated_ = {dir_ + "/bin", dir_ + "/bin/receipt-preview", dir_ + "/bin/tarkel-printer-app",
                 dir_ + "/root/usr/share/ppd/tarkel"};
  }
  std::string dir_, arch_;
  Programs emulated_;
};

// A run of a build's rastertotarkel with the PPD file ppd and the job
// options.
Result Filter(const Programs& programs, const std::string& input, const std::string& ppd,
              const std::string& options = "") {
  return RunFilter({.ppd = ppd,
                    .input = input,
                    .args = std::vector<std::string>{"1", "user", "title", "1", options},
                    .program = programs.filter_dir + "/rastertotarkel"});
}

// The sample receipt through CUPS's own converters as the filter gets it
// (CUPS raster), and what this machine's filter makes of it for the
// printer: made once for all the tests.
struct RealReceipt {
  RealReceipt() {
    EXPECT_EQ(MakeServerBin(dir.path(), "", kThisMachine.Filters()).status, 0);
    Result r = RunFilter({.args = std::vector<std::string>{"-e", "-c", dir.path() + "/cups-files.conf", "-p",
                                                           PPD_DIR "/tr80.ppd", "-m", "application/vnd.cups-raster",
                                                           SOURCE_DIR "/examples/receipt.pdf"},
                          .program = "cupsfilter"});
    EXPECT_EQ(r.status, 0) << r.Err();
    raster = r.out;
    printer = Filter(kThisMachine, raster, PPD_DIR "/tr80.ppd").out;
  }
  TempDir dir;
  std::string raster, printer;
};

const RealReceipt& Receipt() {
  static const RealReceipt receipt;
  return receipt;
}

TEST_F(CrossBuild, ProgramsAreThoseOfTheArchitecture) {
  // ELF's class (1: 32-bit, 2: 64-bit) and machine of each architecture.
  struct Machine {
    std::string arch;
    int elf_class, machine;
  };
  const std::vector<Machine> machines = {{"arm64", 2, 183}, {"armhf", 1, 40}};
  auto machine = std::find_if(machines.begin(), machines.end(), [&](const Machine& m) { return m.arch == arch_; });
  ASSERT_NE(machine, machines.end()) << "no ELF machine known for " << arch_;
  std::string deb;
  for (const auto& entry : std::filesystem::directory_iterator(dir_))
    if (entry.path().extension() == ".deb") deb = entry.path();
  ASSERT_EQ(std::filesystem::path(deb).filename(),
            "tarkel-receipt-driver_1.1.0" + PackageReleaseSuffix() + "_" + arch_ + ".deb");
  EXPECT_EQ(RunFilter({.args = std::vector<std::string>{"-f", deb, "Architecture"}, .program = "dpkg-deb"}).out,
            arch_ + "\n");
  for (const char* program : kPackagedPrograms) {
    const std::string elf = ReadFile(dir_ + "/root/" + program).substr(0, 20);
    ASSERT_EQ(elf.size(), 20u) << program;
    EXPECT_EQ(elf.substr(0, 4), "\x7F" "ELF") << program;
    EXPECT_EQ(elf[4], machine->elf_class) << program;
    EXPECT_EQ(static_cast<unsigned char>(elf[18]) | static_cast<unsigned char>(elf[19]) << 8, machine->machine)
        << program;
  }
}

// The dynamic symbols of an ELF file: those it takes from its libraries
// (undefined) or those it defines, without their versions.
std::set<std::string> DynamicSymbols(const std::string& path, bool undefined) {
  const Result r = RunFilter({.args = std::vector<std::string>{"--dyn-syms", "-W", path}, .program = "readelf"});
  EXPECT_EQ(r.status, 0) << path << ": " << r.Err();
  std::set<std::string> symbols;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string number, value, size, type, bind, visibility, index, name;
    if (!(fields >> number >> value >> size >> type >> bind >> visibility >> index >> name)) continue;
    if ((index == "UND") == undefined) symbols.insert(name.substr(0, name.find('@')));
  }
  return symbols;
}

// On a 32-bit machine a program that opens, reads or seeks a file through
// the C library's 32-bit-offset calls (open, fopen, lseek, ...) cannot
// open a raster file, a picture or a job of more than 2 GiB: it must call
// their 64-bit-offset forms (open64, fopen64, __open64_2, ...).
TEST_F(CrossBuild, ProgramsTakeFilesOfMoreThan2GiB) {
  if (ReadFile(dir_ + "/root/usr/lib/cups/filter/rastertotarkel").substr(4, 1) != "\x01")
    GTEST_SKIP() << "file offsets are 64 bits wide on 64-bit " << arch_;
  const std::string multiarch =
      RunFilter({.args = std::vector<std::string>{"-a", arch_, "-qDEB_HOST_MULTIARCH"}, .program = "dpkg-architecture"})
          .out;
  const std::set<std::string> libc =
      DynamicSymbols("/lib/" + multiarch.substr(0, multiarch.find('\n')) + "/libc.so.6", false);
  ASSERT_TRUE(libc.count("open64")) << "no libc of " << arch_;
  for (const char* program : kPackagedPrograms)
    for (const std::string& name : DynamicSymbols(dir_ + "/root/" + program, true)) {
      // open's form with 64-bit offsets is open64, __open_2's __open64_2.
      const bool fortified = name.size() > 4 && name.compare(0, 2, "__") == 0 && EndsWith(name, "_2");
      const std::string wide = fortified ? name.substr(0, name.size() - 2) + "64_2" : name + "64";
      EXPECT_FALSE(libc.count(wide)) << program << " calls " << name << ", not " << wide;
    }
}

// A raw page of lines of ink with one header field changed.
std::string PageWith(void (*change)(cups_page_header_t&), unsigned lines = 3) {
  Page page = UniformPage(lines, Repeat(0x5A, 64));
  change(page.header);
  return RawRaster({page});
}

TEST_F(CrossBuild, FilterGivesTheBytesAndMessagesOfThisMachine) {
  TempDir dir;
  const std::string tr80 = PPD_DIR "/tr80.ppd", telvane = PPD_DIR "/tr80tel.ppd";
  struct Case {
    std::string name, input, ppd, options = "";
  };
  std::vector<Case> cases = {{"a real receipt", Receipt().raster, tr80},
                             {"a real receipt, upside down", Receipt().raster, telvane},
                             {"a real receipt, every setting changed", Receipt().raster, tr80,
                              "StartCD=3 StartCDPulse=4 EndCD=1 EndCDPulse=2 PrintArea=2 Beep=1 MediaType=Feed "
                              "TrimTop=0 CutPages=0"}};
  for (const auto& entry : std::filesystem::directory_iterator(SOURCE_DIR "/tests/fuzz/corpus"))
    cases.push_back({"the stream " + entry.path().filename().string(), ReadFile(entry.path()), tr80});

  // A 5 m page: 35 433 rows at 180 dpi, runs of ink and of blank rows.
  Page roll = UniformPage(35433, "");
  for (size_t y = 0; y < roll.lines.size(); y++)
    roll.lines[y] = (y / 300) % 4 == 3 ? Repeat(0, 64) : Repeat(int(y * 37 % 251 + 1), 64);
  cases.push_back({"a page of 5 m", WriteRaster({roll}), tr80});
  // Each raster mode, and the ESC/P2 set-up of other model numbers.
  for (unsigned xdpi : {90u, 180u})
    for (unsigned ydpi : {90u, 180u, 720u}) {
      Page page = UniformPage(100, Repeat(0xA5, 64));
      page.header.HWResolution[0] = xdpi, page.header.HWResolution[1] = ydpi;
      const std::string input = WriteRaster({page});
      cases.push_back({std::to_string(xdpi) + "x" + std::to_string(ydpi) + " dpi", input, tr80});
      cases.push_back({std::to_string(xdpi) + "x" + std::to_string(ydpi) + " dpi, model 4", input,
                       dir.Write("model4-" + std::to_string(xdpi) + "-" + std::to_string(ydpi) + ".ppd",
                                 PpdText("Tarkel", 4, JobOptions(1, 0, 2, 0, 1, 1)))});
    }
  // Header fields and settings at the ends of their ranges, where a word
  // size shows.
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"cupsHeight largest", PageWith([](cups_page_header_t& h) { h.cupsHeight = UINT_MAX; })},
      {"cupsBytesPerLine 256 MiB", PageWith([](cups_page_header_t& h) {
         h.cupsBytesPerLine = 1u << 28;
         h.cupsWidth = 1u << 31;
       })},
      {"cupsBytesPerLine largest", PageWith([](cups_page_header_t& h) { h.cupsBytesPerLine = UINT_MAX; })},
      {"HWResolution largest",
       PageWith([](cups_page_header_t& h) { h.HWResolution[0] = h.HWResolution[1] = UINT_MAX; })},
      {"cupsRowCount largest", PageWith([](cups_page_header_t& h) { h.cupsRowCount = UINT_MAX; })},
      {"cupsMediaType largest", PageWith([](cups_page_header_t& h) { h.cupsMediaType = UINT_MAX; })},
  };
  for (const auto& [name, input] : headers) cases.push_back({name, input, tr80});
  std::vector<PpdOption> beyond = JobOptions(0, 0, 0, 0, 1, 0);
  beyond[0] = {"StartCD", "99999999999999999999", {"99999999999999999999"}};
  beyond[4] = {"PrintArea", "-99999999999999999999", {"-99999999999999999999"}};
  cases.push_back(
      {"choice numbers beyond 32 bits", Receipt().raster, dir.Write("beyond.ppd", PpdText("Tarkel", 0, beyond))});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result native = Filter(kThisMachine, c.input, c.ppd, c.options);
    const Result emulated = Filter(emulated_, c.input, c.ppd, c.options);
    EXPECT_EQ(emulated.status, native.status);
    EXPECT_EQ(emulated.signal, native.signal);
    EXPECT_TRUE(emulated.out == native.out) << emulated.out.size() << " bytes, " << native.out.size()
                                            << " on this machine";
    EXPECT_EQ(emulated.err, native.err);
  }
  EXPECT_GT(Receipt().printer.size(), 10000u) << "the real receipt printed next to nothing";
}

TEST_F(CrossBuild, DriverFiltersPrintDocumentsWithTheBytesOfThisMachine) {
  TempDir dir;
  png_file::Image logo(512, 240);
  logo.dpi = 180;
  for (int y = 0; y < 240; y++)
    for (int x = 0; x < 512; x++) logo.Set(x, y, (x / 16 + y / 16) % 2 == 0 || y == x / 3);
  png_file::Write(dir.path() + "/logo.png", logo);
  std::string text;
  for (int line = 1; line <= 40; line++) text += "Item " + std::to_string(line) + std::string(30, '.') + " 1.00\n";
  dir.Write("receipt.txt", text);
  struct Case {
    std::string name, file;
    std::vector<std::string> options;
    int copies = 1;
  };
  const std::vector<Case> cases = {
      {"the sample PDF receipt", SOURCE_DIR "/examples/receipt.pdf", {}},
      {"the sample PostScript receipt, drawer and buzzer", SOURCE_DIR "/examples/receipt.ps", {"StartCD=1", "Beep=1"}},
      {"a logo", dir.path() + "/logo.png", {}},
      {"a logo at 90 dpi, two copies", dir.path() + "/logo.png", {"ppi=90"}, 2},
      {"plain text", dir.path() + "/receipt.txt", {"MediaType=Feed"}},
  };
  TempDir native_bin, emulated_bin;
  ASSERT_EQ(MakeServerBin(native_bin.path(), "", kThisMachine.Filters()).status, 0);
  ASSERT_EQ(MakeServerBin(emulated_bin.path(), "", emulated_.Filters()).status, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result native = RunCupsfilter(native_bin.path(), PPD_DIR "/tr80.ppd", c.file, c.options, c.copies);
    const Result emulated = RunCupsfilter(emulated_bin.path(), PPD_DIR "/tr80.ppd", c.file, c.options, c.copies);
    EXPECT_EQ(native.status, 0) << native.Err();
    EXPECT_EQ(emulated.status, native.status) << emulated.Err();
    EXPECT_TRUE(emulated.out == native.out) << emulated.out.size() << " bytes, " << native.out.size()
                                            << " on this machine";
    EXPECT_GT(native.out.size(), 1000u);
  }
}

// What receipt-preview makes of a stream: its event list, messages, exit
// status and picture of the paper.
struct Drawn {
  Result run;
  png_file::Image paper;
};

Drawn Draw(const std::string& preview, const std::string& stream) {
  TempDir dir;
  const std::string in = dir.Write("job.bin", stream);
  Drawn drawn{RunFilter({.args = std::vector<std::string>{"-o", dir.path() + "/paper.png", in}, .program = preview}),
              {}};
  // The last line names the picture's file, which differs from run to run.
  for (size_t at; (at = drawn.run.out.find(dir.path())) != std::string::npos;)
    drawn.run.out.replace(at, dir.path().size(), "DIR");
  drawn.paper = png_file::Read(dir.path() + "/paper.png");
  return drawn;
}

TEST_F(CrossBuild, PreviewDrawsThePictureOfThisMachine) {
  const std::string printed = Receipt().printer;
  const std::vector<std::pair<std::string, std::string>> streams = {
      {"a real receipt", printed},
      {"a real receipt cut short", printed.substr(0, printed.size() / 2)},
      {"a real receipt, upside down", kUpsideDown + printed},
      {"a band that claims more rows than follow", BandHeader(0, 48) + Repeat(0xFF, 64 * 3)},
  };
  for (const auto& [name, stream] : streams) {
    SCOPED_TRACE(name);
    const Drawn native = Draw(kThisMachine.preview, stream);
    const Drawn emulated = Draw(emulated_.preview, stream);
    EXPECT_EQ(emulated.run.status, native.run.status);
    EXPECT_EQ(emulated.run.out, native.run.out);
    EXPECT_EQ(emulated.run.err, native.run.err);
    EXPECT_EQ(emulated.paper.width, native.paper.width);
    EXPECT_EQ(emulated.paper.height, native.paper.height);
    EXPECT_EQ(emulated.paper.dpi, native.paper.dpi);
    EXPECT_TRUE(emulated.paper.grey == native.paper.grey) << "the pictures differ";
  }
}

// Pages of PAPPL's 80 mm line at 180 dpi (566 dots): runs of ink that
// differ in every byte, margins included, between runs of blank rows.
std::vector<PixelPage> InkPages(unsigned rows, int pages) {
  std::vector<PixelPage> all;
  for (int p = 0; p < pages; p++) {
    PixelPage page;
    page.width = 566;
    for (unsigned y = 0; y < rows; y++) {
      std::string line((page.width + 7) / 8, '\0');
      if (y % 50 < 40)
        for (size_t i = 0; i < line.size(); i++) line[i] = char(((y + 1) * 2654435761u + i * 40503u + p) >> 13);
      page.lines.push_back(line);
    }
    all.push_back(page);
  }
  return all;
}

// A document for the printer application: its format, its bytes, and for
// PWG raster its pages' length in rows.
struct Document {
  std::string format, bytes;
  unsigned rows = 0;
};

// What the printer got from a build's printer application, and the state
// each job ended in.
struct Printed {
  std::string bytes;
  std::vector<std::string> states;
};

// Prints the documents, a job each, on the printer application of a build
// started on a free port of 127.0.0.1, with a printer "receipt" on a
// socket:// listener of the test's own.
Printed PrintOn(const Programs& programs, const std::vector<Document>& documents) {
  AppServer app;
  app.program = programs.app;
  app.filter_dir = programs.filter_dir;
  app.ppd_dir = programs.ppd_dir;
  app.Start();
  const int device_port = FreePort();
  SocketPrinter printer(device_port, 65536, 0);
  Printed printed;
  if (!app.AddPrinter("receipt", "tarkel_tr80", "socket://127.0.0.1:" + std::to_string(device_port))) return printed;
  TempDir dir;
  for (const Document& document : documents) {
    ipp_t* request = PwgPrintJobRequest(app.port, "receipt", "test", document.rows);
    ipp_attribute_t* format = ippFindAttribute(request, "document-format", IPP_TAG_MIMETYPE);
    ippSetString(request, &format, 0, document.format.c_str());
    http_t* http = httpConnect2("127.0.0.1", app.port, nullptr, AF_INET, HTTP_ENCRYPTION_IF_REQUESTED, 1, 30000,
                                nullptr);
    ipp_t* response =
        cupsDoFileRequest(http, request, "/ipp/print/receipt", dir.Write("job", document.bytes).c_str());
    const int id = ippGetInteger(ippFindAttribute(response, "job-id", IPP_TAG_INTEGER), 0);
    ippDelete(response);
    httpClose(http);
    EXPECT_GT(id, 0) << cupsLastErrorString();
    printed.states.push_back(app.WaitForJob("receipt", id, 60));
  }
  // The reset ends every job that printed.
  EXPECT_TRUE(printer.WaitFor([](const std::string& got) { return EndsWith(got, kReset); })) << app.Log();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  printed.bytes = printer.Received();
  return printed;
}

TEST_F(CrossBuild, PrinterApplicationPrintsAPwgJobWithTheBytesOfThisMachine) {
  // A PWG job of two pages, and a picture whose resolution would make it
  // kilometres long, which fails its job and must not bring the
  // application down with it.
  const std::vector<Document> documents = {
      {"image/pwg-raster", PwgRaster(InkPages(400, 2)), 400},
      {"image/png", ReadFile(SOURCE_DIR "/tests/fixtures/tall.png")},
      {"image/pwg-raster", PwgRaster(InkPages(100, 1)), 100},
  };
  const Printed native = PrintOn(kThisMachine, documents);
  const Printed emulated = PrintOn(emulated_, documents);
  EXPECT_EQ(native.states, std::vector<std::string>({"completed", "aborted", "completed"}));
  EXPECT_EQ(emulated.states, native.states);
  EXPECT_GT(native.bytes.size(), 20000u);
  EXPECT_TRUE(StartsWith(native.bytes, kPrinterStart)) << Hex(native.bytes.substr(0, 40));
  EXPECT_TRUE(emulated.bytes == native.bytes) << emulated.bytes.size() << " bytes, " << native.bytes.size()
                                              << " on this machine";
}

}  // namespace
