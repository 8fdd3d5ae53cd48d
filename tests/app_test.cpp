// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// The printer application: the same bytes as a CUPS queue for the same
// pixels, printer defaults that jobs take and a restart keeps, cancels
// inside and between pages, pictures, raw jobs, identify, and a CUPS queue
// in front of it.  Who may open the drawer and change settings:
// app_security_test.cpp.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "expect.h"
#include "png_file.h"
#include "printer_app.h"
#include "private_cups.h"
#include "receipt_printer.h"
#include "wait_until.h"

using namespace harness;
using namespace expect;

namespace {

using Attributes = std::vector<std::pair<std::string, std::string>>;  // ipptool ATTR type and "name value"

// A Print-Job of a PWG raster document with job attributes.
std::string PrintJobTest(const Attributes& attributes) {
  std::string body =
      "  ATTR name requesting-user-name test\n  ATTR name job-name $job\n"
      "  ATTR mimeMediaType document-format $format\n  GROUP job-attributes-tag\n";
  for (const auto& [type, value] : attributes) body += "  ATTR " + type + " " + value + "\n";
  return IppTest("Print-Job", body + "  FILE $filename\n  STATUS successful-ok\n  EXPECT job-id\n");
}

// The media-col of a page of rows lines at ydpi on the 80 mm roll, with a
// media type: PAPPL's page then has exactly rows lines.
std::string MediaCol(unsigned rows, unsigned ydpi, const std::string& type) {
  const unsigned length = (rows * 2540 + ydpi - 1) / ydpi;
  return "media-col { MEMBER collection media-size { MEMBER integer x-dimension 8000 MEMBER integer y-dimension " +
         std::to_string(length) + " } MEMBER keyword media-type " + type + " }";
}

class PrinterApp : public PrinterAppTest {
 protected:
  // Sends a document; returns the job's id, 0 when refused (its status in
  // *status).
  int Print(const std::string& printer, const std::string& document, const std::string& format,
            const Attributes& attributes, const std::string& job_name, bool local = false, std::string* status = nullptr) {
    const std::string file = dir.Write(job_name + ".doc", document);
    Result r = Ipptool(Uri(printer, local), PrintJobTest(attributes), {{"job", job_name}, {"format", format}}, file);
    if (status) {
      size_t at = r.out.find("status-code = ");
      *status = at == std::string::npos ? "" : r.out.substr(at + 14, r.out.find(' ', at + 14) - at - 14);
    }
    return r.status == 0 ? IntegerAttribute(r.out, "job-id") : 0;
  }
  std::string Output(const std::string& device_dir, const std::string& job_name) {
    return ReadFile(dir.path() + "/out/" + device_dir + "/" + job_name + ".prn");
  }
  void AddFilePrinters() {
    for (const char* sub : {"normal", "telvane"}) std::filesystem::create_directories(dir.path() + "/out/" + sub);
    ASSERT_TRUE(AddPrinter("receipt", "tarkel_tr80", "file://" + dir.path() + "/out/normal"));
    ASSERT_TRUE(AddPrinter("telvane", "tarkel_tr80_telvane", "file://" + dir.path() + "/out/telvane"));
  }
  // Prints the test page of the printer "receipt" as its web page's button
  // does, on this machine: the bytes the printer got, once they end with
  // the job's end (its buzzer, feed or cut, and reset).
  std::string PrintTestPage(const std::string& end = JobEnd()) {
    const std::string socket = LocalSocket();
    const std::string printed = dir.path() + "/out/normal/Test Page.prn";
    std::filesystem::remove(printed);
    Result page = RunFilter({.args = std::vector<std::string>{"-s", "--unix-socket", socket, "-c",
                                                              dir.path() + "/cookies", "http://localhost/receipt"},
                             .program = "curl"});
    const size_t at = page.out.find("name=\"session\" value=\"");
    EXPECT_NE(at, std::string::npos) << page.out;
    if (at == std::string::npos) return "";
    const std::string session = page.out.substr(at + 22, page.out.find('"', at + 22) - at - 22);
    Result post = RunFilter({.args = std::vector<std::string>{"-s", "--unix-socket", socket, "-b",
                                                              dir.path() + "/cookies", "-d",
                                                              "session=" + session + "&action=print-test-page",
                                                              "http://localhost/receipt/"},
                             .program = "curl"});
    EXPECT_EQ(post.status, 0) << post.Err();
    std::string bytes;
    for (int i = 0; i < 200 && !EndsWith(bytes, end); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      bytes = ReadFile(printed);
    }
    return bytes;
  }
  // The lines of text of the last test page the application made, as its
  // log has them.
  std::vector<std::string> AppTestPageLines() {
    std::vector<std::string> lines;
    std::istringstream log(Log());
    for (std::string line; std::getline(log, line);) {
      const size_t at = line.find("] Test page: ");
      if (at == std::string::npos) continue;
      const std::string text = line.substr(at + 13);
      if (text.rfind("Printer: ", 0) == 0) lines.clear();
      lines.push_back(text);
    }
    return lines;
  }
};

class NetworkDrawerApp : public PrinterApp {
 protected:
  void SetUp() override {
    PrinterApp::SetUp();
    Stop();
    Start({"network-drawer=allow"});
  }
};

TEST_F(NetworkDrawerApp, SamePixelsGiveTheBytesOfTheCupsQueue) {
  AddFilePrinters();
  struct Case {
    const char* name;
    Attributes ipp;                // the job's attributes, media-col aside
    std::string filter_options;    // the same settings for the CUPS queue
    std::string media_type = "cut";
    int media_type_number = 0;
    int print_area = 1;
    unsigned xdpi = 180, ydpi = 180;
    bool telvane = false;
    int pages = 1;
  };
  const std::vector<Case> cases = {
      {"defaults", {}, ""},
      {"drawer 1 before, 50 ms", {{"keyword", "cash-drawer-before drawer-1"}}, "StartCD=1"},
      {"drawer 2 before, 150 ms",
       {{"keyword", "cash-drawer-before drawer-2"}, {"keyword", "cash-drawer-before-pulse 150ms"}},
       "StartCD=2 StartCDPulse=2"},
      {"both drawers after, 250 ms",
       {{"keyword", "cash-drawer-after both"}, {"keyword", "cash-drawer-after-pulse 250ms"}}, "EndCD=3 EndCDPulse=4"},
      {"drawer 1 after, 100 ms",
       {{"keyword", "cash-drawer-after drawer-1"}, {"keyword", "cash-drawer-after-pulse 100ms"}}, "EndCD=1 EndCDPulse=1"},
      {"drawers before and after, 200 ms",
       {{"keyword", "cash-drawer-before both"}, {"keyword", "cash-drawer-before-pulse 200ms"},
        {"keyword", "cash-drawer-after drawer-2"}},
       "StartCD=3 StartCDPulse=3 EndCD=2"},
      {"buzzer", {{"boolean", "buzzer true"}}, "Beep=1"},
      {"cut receipt", {}, "", "cut-receipt", 1},
      {"feed", {}, "", "feed", 2},
      {"line feed", {}, "", "line-feed", 3},
      {"feed to tear off", {}, "", "feed-tear-off", 4},
      {"cut label", {}, "", "cut-label", 5},
      {"print area left", {{"keyword", "print-area-position left"}}, "PrintArea=0", "cut", 0, 0},
      {"print area right", {{"keyword", "print-area-position right"}}, "PrintArea=2", "cut", 0, 2},
      {"no top trim", {{"boolean", "trim-top false"}}, "TrimTop=0"},
      {"90 x 180 dpi", {}, "", "cut", 0, 1, 90, 180},
      {"90 x 90 dpi", {}, "", "cut", 0, 1, 90, 90},
      {"TELVANE, beep", {{"boolean", "buzzer true"}}, "Beep=1", "cut", 0, 1, 180, 180, true},
      {"two pages, cut apart", {}, "", "feed", 2, 1, 180, 180, false, 2},
      {"two pages, not cut apart", {{"boolean", "cut-pages false"}}, "CutPages=0", "cut", 0, 1, 180, 180, false, 2},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PixelPage> pages;
    for (int p = 0; p < c.pages; p++) pages.push_back(TestPage(c.xdpi, c.ydpi, 120, number * 7 + p));
    Attributes ipp = c.ipp;
    ipp.push_back({"resolution", "printer-resolution " + std::to_string(c.xdpi) +
                                     (c.xdpi == c.ydpi ? "" : "x" + std::to_string(c.ydpi)) + "dpi"});
    ipp.push_back({"collection", MediaCol(120, c.ydpi, c.media_type)});
    const std::string job = "case-" + std::to_string(++number);
    const std::string printer = c.telvane ? "telvane" : "receipt";
    const int id = Print(printer, PwgRaster(pages), "image/pwg-raster", ipp, job);
    ASSERT_GT(id, 0);
    ASSERT_EQ(WaitForJob(printer, id), "completed");
    const std::string app_file = dir.path() + "/out/" + (c.telvane ? "telvane/" : "normal/") + job + ".prn";

    Result cups = RunFilter({.options = c.filter_options,
                             .ppd = std::string(PPD_DIR) + (c.telvane ? "/tr80tel.ppd" : "/tr80.ppd"),
                             .input = CupsRaster(pages, c.print_area, c.media_type_number)});
    ASSERT_EQ(cups.status, 0) << cups.Err();
    const std::string cups_file = dir.Write(job + ".cups", cups.out);
    Result cmp = RunFilter({.args = std::vector<std::string>{app_file, cups_file}, .program = "cmp"});
    EXPECT_EQ(cmp.status, 0) << cmp.out << cmp.Err();
    EXPECT_GT(cups.out.size(), 1000u);
  }
}

// Lines of ink for a page of rows lines at 180 dpi.
std::vector<PixelPage> InkPages(unsigned rows, int pages = 1) {
  std::vector<PixelPage> all;
  for (int p = 0; p < pages; p++) all.push_back(TestPage(180, 180, rows, p));
  return all;
}

const std::string kSetDefaultsTest = R"({
  OPERATION Set-Printer-Attributes
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  GROUP printer-attributes-tag
  ATTR keyword cash-drawer-after-default drawer-2
  ATTR keyword cash-drawer-after-pulse-default 150ms
  ATTR boolean buzzer-default true
  STATUS successful-ok
})";

// A job that names no resolution prints at the printer's 180 dpi: from
// the network whatever its print-quality, from this machine with the
// default quality.
TEST_F(PrinterApp, AJobWithoutAResolutionPrintsAt180Dpi) {
  AddFilePrinters();
  const std::string pwg = PwgRaster(InkPages(120));
  const Attributes media = {{"collection", MediaCol(120, 180, "cut")}};
  Attributes at_180 = media;
  at_180.push_back({"resolution", "printer-resolution 180dpi"});
  const int named = Print("receipt", pwg, "image/pwg-raster", at_180, "named");
  ASSERT_GT(named, 0);
  ASSERT_EQ(WaitForJob("receipt", named), "completed");
  const std::string expected = Output("normal", "named");
  ASSERT_FALSE(expected.empty());
  struct Case {
    bool local;
    const char* quality;  // print-quality, or none
  };
  const Case cases[] = {{false, ""}, {false, "3"}, {false, "4"}, {false, "5"}, {true, ""}};
  for (const Case& c : cases) {
    const std::string job = std::string(c.local ? "local" : "tcp") + "-quality-" + c.quality;
    SCOPED_TRACE(job);
    Attributes attributes = media;
    if (*c.quality) attributes.push_back({"enum", std::string("print-quality ") + c.quality});
    const int id = Print("receipt", pwg, "image/pwg-raster", attributes, job, c.local);
    ASSERT_GT(id, 0);
    ASSERT_EQ(WaitForJob("receipt", id), "completed");
    EXPECT_TRUE(Output("normal", job) == expected) << Hex(Output("normal", job).substr(0, 40));
  }
}

// A job's last message says what became of it: how many pages a
// completed job printed (not the filter's "ready to print" as it ends), and
// why a failed one failed.
TEST_F(PrinterApp, AJobsLastMessageSaysWhatBecameOfIt) {
  AddFilePrinters();
  const std::string one = PwgRaster(InkPages(120)), two = PwgRaster(InkPages(120, 2));
  const Attributes media = {{"collection", MediaCol(120, 180, "cut")}};
  Attributes copies = media;
  copies.push_back({"integer", "copies 3"});
  struct Case {
    const char* name;
    std::string document;
    Attributes attributes;
    bool local;  // from this machine: PAPPL hands its lines as they come
    const char* state;
    std::string message;
  };
  const std::string cut_short = "Page 1 is cut short: the print data ended after 113 of its 120 rows";
  const Case cases[] = {
      {"one page", one, media, false, "completed", "Printed 1 page."},
      {"one page from this machine", one, media, true, "completed", "Printed 1 page."},
      {"two pages", two, media, false, "completed", "Printed 2 pages."},
      {"three copies of a page", one, copies, false, "completed", "Printed 3 pages."},
      {"three copies from this machine", one, copies, true, "completed", "Printed 3 pages."},
      {"a page cut short", one.substr(0, one.size() - 500), media, false, "aborted", cut_short},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int id =
        Print("receipt", c.document, "image/pwg-raster", c.attributes, "job-" + std::to_string(++number), c.local);
    ASSERT_GT(id, 0);
    const JobInfo job = WaitForJobs("receipt", {id})[id];
    EXPECT_EQ(job.state, c.state);
    EXPECT_EQ(job.message, c.message);
  }
}

// The log's lines keep their numbers on every release, the application's
// and PAPPL's own (PAPPL 1.3.1 on Debian 13's glibc wrote none: "HTTP/.",
// "job-impressions-completed=."), and a value's control characters and '%'
// cannot start a line or a conversion of their own: PAPPL logs the
// request of a job name with them before it is refused.
TEST_F(PrinterApp, ItsLogLinesKeepTheirNumbers) {
  AddFilePrinters();
  auto request = [&](const char* job_name) {
    ipp_t* made = PrintJobRequest(port, "receipt", "test", "image/pwg-raster");
    ippAddString(made, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, job_name);
    ipp_t* pwg = PwgPrintJobRequest(port, "receipt", "test", 120);  // its job attributes
    ippCopyAttributes(
        made, pwg, 0, [](void*, ipp_t*, ipp_attribute_t* attr) { return int(ippGetGroupTag(attr) == IPP_TAG_JOB); },
        nullptr);
    ippDelete(pwg);
    return made;
  };
  const Submission refused = Submit(port, request("Two\nE forged line\t%d 100%"), PwgRaster(InkPages(120)));
  EXPECT_EQ(refused.status, "client-error-bad-request") << refused.message;
  const Submission sent = Submit(port, request("Two"), PwgRaster(InkPages(120)));
  ASSERT_GT(sent.job_id, 0) << sent.status << ": " << sent.message;
  ASSERT_EQ(WaitForJob("receipt", sent.job_id), "completed");
  const std::string job = "\\[Job " + std::to_string(sent.job_id) + "\\] ";
  struct Case {
    const char* line;
    std::string pattern;
  };
  const Case cases[] = {
      {"PAPPL's start of its log",
       R"(Starting log, system up [0-9]+ second\(s\), [0-9]+ printer\(s\), listening for connections on '[^']+:[0-9]+' from up to [0-9]+ clients\.)"},
      {"PAPPL's HTTP request", R"(\[Client [0-9]+\] (HTTP_STATE_)?POST http://[^ ]+/ipp/print/receipt HTTP/1\.1 \([^)]*\))"},
      {"PAPPL's IPP request", R"(\[Client [0-9]+\] Print-Job request: IPP/2\.0 request-id=[0-9]+)"},
      {"PAPPL's HTTP response", R"(\[Client [0-9]+\] OK application/ipp [0-9]+)"},
      {"PAPPL's end of the job", job + R"(Completed, job-impressions-completed=1\.)"},
      {"the application's start of the filter", job + R"(Started /[^ ]+/rastertotarkel \(process [0-9]+\))"},
      {"a value with control characters and '%'", R"(job-name nameWithoutLanguage Two\\nE forged line\\t%d 100%)"},
  };
  const std::string log = Log();
  for (const Case& c : cases) EXPECT_TRUE(HasLineMatching(log, c.pattern)) << c.line << ": " << c.pattern;
  EXPECT_EQ(log.find("\nE forged"), std::string::npos);
}

TEST_F(PrinterApp, PrinterDefaultsApplyToJobsAndSurviveARestart) {
  AddFilePrinters();
  Result set = Ipptool(Uri("receipt", true), kSetDefaultsTest);
  ASSERT_EQ(set.status, 0) << set.out;
  const std::string pwg = PwgRaster(InkPages(120));
  const Attributes page = {{"resolution", "printer-resolution 180dpi"}, {"collection", MediaCol(120, 180, "cut")}};
  for (int run = 1; run <= 2; run++) {
    SCOPED_TRACE("run " + std::to_string(run));
    // A job from the network without vendor attributes: the printer's
    // drawer and buzzer defaults, set from this machine, apply.
    const std::string job = "defaults-" + std::to_string(run);
    const int id = Print("receipt", pwg, "image/pwg-raster", page, job);
    ASSERT_GT(id, 0);
    ASSERT_EQ(WaitForJob("receipt", id), "completed");
    EXPECT_TRUE(EndsWith(Output("normal", job), DrawerKick(2, 2) + JobEnd(1)))
        << Hex(Output("normal", job).substr(Output("normal", job).size() - 30));
    Stop();
    Start();
  }
}

// A Print-Job whose PWG raster document the test sends piece by piece, so
// that it knows where the application stands when the job is cancelled.
// It comes over the local socket, whose raster PAPPL streams as it comes
// (from the network it is spooled whole first).
class StreamedJob {
 public:
  StreamedJob(const AppServer& app, const std::string& printer, unsigned rows) {
    const std::string socket = app.LocalSocket();
    http_ = httpConnect2(socket.c_str(), 0, nullptr, AF_LOCAL, HTTP_ENCRYPTION_IF_REQUESTED, 1, 30000, nullptr);
    ipp_t* request = PwgPrintJobRequest(app.port, printer, "test", rows);
    path_ = "/ipp/print/" + printer;
    EXPECT_EQ(cupsSendRequest(http_, request, path_.c_str(), CUPS_LENGTH_VARIABLE), HTTP_STATUS_CONTINUE);
    ippDelete(request);
  }
  ~StreamedJob() { httpClose(http_); }
  void Send(const std::string& bytes) { cupsWriteRequestData(http_, bytes.data(), bytes.size()); }
  // Ends the document and reads the response.
  void Finish() { ippDelete(cupsGetResponse(http_, path_.c_str())); }

 private:
  http_t* http_ = nullptr;
  std::string path_;
};

const std::string kCancelJobTest = R"({
  OPERATION Cancel-Job
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR integer job-id $job
  ATTR name requesting-user-name test
  STATUS successful-ok
})";

TEST_F(PrinterApp, CancelInsideAPageIsTheFiltersOwn) {
  const int device_port = FreePort();
  SocketPrinter printer(device_port);
  ASSERT_TRUE(AddPrinter("slow", "tarkel_tr80", "socket://127.0.0.1:" + std::to_string(device_port)));
  const std::vector<PixelPage> pages = InkPages(3000);
  const std::string document = PwgRaster(pages);
  StreamedJob job(*this, "slow", 3000);
  job.Send(document.substr(0, document.size() / 2));
  // The filter sends the page start once the page's first line is in.
  ASSERT_TRUE(printer.WaitFor([](const std::string& got) { return got.size() >= kPrinterStart.size(); }));
  ASSERT_EQ(Ipptool(Uri("slow", true), kCancelJobTest, {{"job", "1"}}).status, 0);
  job.Send(document.substr(document.size() / 2));
  job.Finish();
  EXPECT_EQ(WaitForJob("slow", 1), "canceled");
  // The NUL flush for 24 rows, the page's form feed and the reset: no
  // drawer kick, buzzer or cut.
  const std::string tail = Repeat(0, 3 * 2880) + "\x0C" + kReset;
  ASSERT_TRUE(printer.WaitFor([&](const std::string& got) { return EndsWith(got, tail); }));
  // Before them, whole bands and feeds of the rows that had come: a band
  // leaves as soon as its last row is in.
  const std::string got = printer.Received();
  ASSERT_TRUE(StartsWith(got, kPrinterStart)) << Hex(got.substr(0, 32));
  const std::string sent = got.substr(kPrinterStart.size(), got.size() - kPrinterStart.size() - tail.size());
  size_t at = 0;
  while (at < sent.size()) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(sent[at + i]); };
    if (sent.compare(at, 6, Bytes({0x1B, 0x4A, 0x00, 0x1D, 0x76, 0x30})) == 0 && at + 11 <= sent.size())
      at += 11 + size_t(byte(7) + 256 * byte(8)) * (byte(9) + 256 * byte(10));  // ESC J 0, GS v 0
    else if (sent.compare(at, 2, "\x1B\x4A") == 0)
      at += 3;  // ESC J n
    else
      break;
  }
  EXPECT_EQ(at, sent.size()) << "not a whole band or feed at byte " << at << ": " << Hex(sent.substr(at, 16));
}

// A receipt from the network is spooled, so the filter has all of its
// page by the time the printer prints it: a cancel while it prints is the
// filter's own all the same.  The printer gets the receipt's start as the
// filter sent it, then the NUL flush, the form feed and the reset.
TEST_F(PrinterApp, ACancelWhileASpooledReceiptPrintsEndsItsPageAtOnce) {
  const int device_port = FreePort();
  // A printer's buffer is small.
  SocketPrinter printer(device_port, 1024, 5, 16384);
  ASSERT_TRUE(AddPrinter("slow", "tarkel_tr80", "socket://127.0.0.1:" + std::to_string(device_port)));
  const std::vector<PixelPage> pages = InkPages(12000);
  const std::string whole = FilterBytes(pages);
  const Submission sent = Submit(port, PwgPrintJobRequest(port, "slow", "test", 12000), PwgRaster(pages));
  ASSERT_GT(sent.job_id, 0) << sent.status;
  ASSERT_TRUE(printer.WaitFor([](const std::string& got) { return got.size() >= 20000; }));
  ASSERT_EQ(Ipptool(Uri("slow", true), kCancelJobTest, {{"job", std::to_string(sent.job_id)}}).status, 0);
  EXPECT_EQ(WaitForJob("slow", sent.job_id), "canceled");
  const std::string tail = Repeat(0, 3 * 2880) + "\x0C" + kReset;
  ASSERT_TRUE(printer.WaitFor([&](const std::string& got) { return EndsWith(got, tail); }));
  const std::string got = printer.Received();
  EXPECT_LT(got.size(), whole.size()) << "the receipt went on after the cancel";
  EXPECT_TRUE(StartsWith(whole, got.substr(0, got.size() - tail.size()))) << "not the receipt's start";
}

TEST_F(PrinterApp, CancelBetweenPagesEndsWithTheResetOnly) {
  const int device_port = FreePort();
  SocketPrinter printer(device_port, 4096, 1);
  ASSERT_TRUE(AddPrinter("slow", "tarkel_tr80", "socket://127.0.0.1:" + std::to_string(device_port)));
  const std::vector<PixelPage> pages = InkPages(300, 2);
  const std::string first = PwgRaster({pages[0]}), both = PwgRaster(pages);
  // What the first page alone gives the printer, without the job's end.
  Result alone = RunFilter({.ppd = PPD_DIR "/tr80.ppd", .input = CupsRaster({pages[0]}, 1, 0)});
  ASSERT_TRUE(EndsWith(alone.out, JobEnd()));
  const std::string page_bytes = alone.out.substr(0, alone.out.size() - JobEnd().size());

  StreamedJob job(*this, "slow", 300);
  job.Send(first);
  ASSERT_TRUE(printer.WaitFor([&](const std::string& got) { return got.size() >= page_bytes.size(); }));
  ASSERT_EQ(Ipptool(Uri("slow", true), kCancelJobTest, {{"job", "1"}}).status, 0);
  job.Send(both.substr(first.size()));
  job.Finish();
  EXPECT_EQ(WaitForJob("slow", 1), "canceled");
  ASSERT_TRUE(printer.WaitFor([&](const std::string& got) { return got.size() >= page_bytes.size() + 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(printer.Received() == page_bytes + kReset)
      << "ends with " << Hex(printer.Received().substr(printer.Received().size() - 20));
}

TEST_F(PrinterApp, AJobWaitsForAPrinterThatCannotBeReached) {
  const int device_port = FreePort();
  ASSERT_TRUE(AddPrinter("later", "tarkel_tr80", "socket://127.0.0.1:" + std::to_string(device_port)));
  const std::vector<PixelPage> pages = InkPages(120);
  // PAPPL takes a raster document as it comes, so the client waits with
  // its job until the printer can be reached.
  const std::string document = dir.Write("later.pwg", PwgRaster(pages));
  const std::string test = dir.Write(
      "later.test", PrintJobTest({{"resolution", "printer-resolution 180dpi"}, {"collection", MediaCol(120, 180, "cut")}}));
  FilterRun client({.args = std::vector<std::string>{"-tv", "-d", "job=later", "-d", "format=image/pwg-raster",
                                                         "-f", document, Uri("later"), test},
                        .program = "ipptool"});
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::string state = JobState("later", 1);
  EXPECT_TRUE(state == "pending" || state == "processing") << state;
  const std::string printer_state = PrinterAttributes("later", "printer-state-reasons,printer-state-message");
  EXPECT_NE(printer_state.find("offline"), std::string::npos) << printer_state;
  // Once the printer is back the job prints, all of it.
  SocketPrinter printer(device_port, 65536, 0);
  Result sent = client.Wait(60);
  EXPECT_EQ(sent.status, 0) << sent.out;
  EXPECT_EQ(WaitForJob("later", 1, 60), "completed");
  Result cups = RunFilter({.ppd = PPD_DIR "/tr80.ppd", .input = CupsRaster(pages, 1, 0)});
  ASSERT_TRUE(printer.WaitFor([&](const std::string& got) { return got.size() >= cups.out.size(); }));
  EXPECT_TRUE(printer.Received() == cups.out) << "bytes were lost";
}

TEST_F(PrinterApp, PicturesPrintAsThePictureFilterPrintsThem) {
  AddFilePrinters();
  TempDir serverbin;
  ASSERT_EQ(MakeServerBin(serverbin.path()).status, 0);
  png_file::Image logo(300, 120);
  logo.dpi = 180;
  for (int y = 0; y < 120; y++)
    for (int x = 0; x < 300; x++) logo.Set(x, y, x < 3 || y < 3 || (x + y) % 17 < 4);
  png_file::Write(dir.path() + "/logo.png", logo);
  const std::string png = ReadFile(dir.path() + "/logo.png");
  struct Case {
    const char* name;
    Attributes ipp;
    std::string filter_options;
    bool telvane;
  };
  const std::vector<Case> cases = {
      {"PNG with the defaults", {}, "", false},
      {"PNG, buzzer, 90 dpi", {{"boolean", "buzzer true"}, {"resolution", "printer-resolution 90dpi"}},
       "Beep=1 Resolution=90dpi", false},
      {"PNG on the TELVANE printer, 2 copies", {{"integer", "copies 2"}}, "", true},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string job = "picture-" + std::to_string(++number);
    const int id = Print(c.telvane ? "telvane" : "receipt", png, "image/png", c.ipp, job);
    ASSERT_GT(id, 0);
    ASSERT_EQ(WaitForJob(c.telvane ? "telvane" : "receipt", id), "completed");
    const std::string copies = c.name[strlen(c.name) - 8] == '2' ? "2" : "1";
    const std::string expected = PictureBytes(
        serverbin.path(), png, {std::string(PPD_DIR) + (c.telvane ? "/tr80tel.ppd" : "/tr80.ppd"), copies, c.filter_options});
    EXPECT_TRUE(Output(c.telvane ? "telvane" : "normal", job) == expected) << "not the picture filter's bytes";
  }
  // A picture whose resolution would make it kilometres long fails its
  // job with the reason, the printer gets nothing, and the next job prints.
  const int refused = Print("receipt", ReadFile(SOURCE_DIR "/tests/fixtures/tall.png"), "image/png", {}, "tall");
  ASSERT_GT(refused, 0);
  EXPECT_EQ(WaitForJob("receipt", refused), "aborted");
  EXPECT_NE(Log().find("Unable to print the picture: it would print 10922.5 m long"), std::string::npos) << Log();
  EXPECT_EQ(Output("normal", "tall"), "");
  const int next = Print("receipt", png, "image/png", {}, "after-tall");
  ASSERT_GT(next, 0);
  EXPECT_EQ(WaitForJob("receipt", next), "completed");
}

TEST_F(PrinterApp, IdentifyPlaysTheBuzzerAndTheTestPagePrints) {
  AddFilePrinters();
  Result identify = Ipptool(Uri("receipt"), R"({
  OPERATION Identify-Printer
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR keyword identify-actions sound
  STATUS successful-ok
})");
  ASSERT_EQ(identify.status, 0) << identify.out;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(Hex(ReadFile(dir.path() + "/out/normal/printer.prn")), Hex("\x1E"));

  // The test page, from the web page's button, on this machine.
  const std::string bytes = PrintTestPage();
  EXPECT_TRUE(StartsWith(bytes, kPrinterStart)) << Hex(bytes.substr(0, 30));
  EXPECT_NE(bytes.find(BandHeader(0, 48)), std::string::npos);
  EXPECT_TRUE(EndsWith(bytes, JobEnd()));
  // A few centimetres of paper, cut once.
  ReceiptPrinter printer;
  printer.Play(bytes);
  EXPECT_FALSE(printer.failed());
  int cuts = 0;
  for (const ReceiptPrinter::Event& event : printer.events()) cuts += event.text == "partial cut";
  EXPECT_EQ(cuts, 1);
  EXPECT_LT(printer.Paper().height, 200 * ReceiptPrinter::kDpi / 25.4);

  // The same page as a CUPS queue of the PPD prints for CUPS's test page:
  // as long, and, below the lines that name the printer, the same dots.
  ASSERT_EQ(MakeServerBin(dir.path() + "/cups").status, 0);
  Result queue = RunCupsfilter(dir.path() + "/cups", PPD_DIR "/tr80.ppd", "/usr/share/cups/data/testprint", {});
  ASSERT_EQ(queue.status, 0) << queue.Err();
  ReceiptPrinter cups_printer;
  cups_printer.Play(queue.out);
  // The rows that hold ink, top first.
  auto printed_rows = [](const png_file::Image& paper) {
    std::vector<std::string> rows;
    for (int y = 0; y < paper.height; y++) {
      std::string row(paper.grey.begin() + y * paper.width, paper.grey.begin() + (y + 1) * paper.width);
      if (row.find('\0') != std::string::npos) rows.push_back(row);
    }
    return rows;
  };
  const std::vector<std::string> app_page = printed_rows(printer.Paper());
  const std::vector<std::string> cups_page = printed_rows(cups_printer.Paper());
  ASSERT_EQ(app_page.size(), cups_page.size());
  ASSERT_GT(app_page.size(), 200u);
  EXPECT_TRUE(std::equal(app_page.end() - 200, app_page.end(), cups_page.end() - 200))
      << "the ruler, ramp and text differ";
}

// The application's test page names every setting and every value in the
// words of a CUPS queue of the driver's PPD: for the same settings both
// test pages print the same lines, but for the printer's and the driver's
// names.  Each case sets the printer's defaults and the queue's options of
// the same meaning; over the cases each setting takes each of its values,
// the first case the defaults.  Both pages' previews are written to the
// test's output folder.
TEST_F(PrinterApp, ItsTestPageSaysWhatTheQueuesTestPageSays) {
  AddFilePrinters();
  ASSERT_EQ(MakeServerBin(dir.path() + "/cups").status, 0);
  std::filesystem::create_directories(TEST_OUTPUT_DIR);
  // A setting's values: the printer default's, as ipptool writes it, and
  // the PPD's choice.
  struct Setting {
    std::string ipp_type, attribute, option;
    std::vector<std::pair<std::string, std::string>> values;
  };
  const std::vector<Setting> settings = {
      {"keyword", "cash-drawer-before-default", "StartCD",
       {{"none", "0"}, {"drawer-1", "1"}, {"drawer-2", "2"}, {"both", "3"}}},
      {"keyword", "cash-drawer-before-pulse-default", "StartCDPulse",
       {{"50ms", "0"}, {"100ms", "1"}, {"150ms", "2"}, {"200ms", "3"}, {"250ms", "4"}}},
      {"keyword", "cash-drawer-after-default", "EndCD",
       {{"none", "0"}, {"both", "3"}, {"drawer-2", "2"}, {"drawer-1", "1"}}},
      {"keyword", "cash-drawer-after-pulse-default", "EndCDPulse",
       {{"50ms", "0"}, {"250ms", "4"}, {"200ms", "3"}, {"150ms", "2"}, {"100ms", "1"}}},
      {"keyword", "print-area-position-default", "PrintArea", {{"center", "1"}, {"left", "0"}, {"right", "2"}}},
      {"boolean", "buzzer-default", "Beep", {{"false", "0"}, {"true", "1"}}},
      {"boolean", "trim-top-default", "TrimTop", {{"true", "1"}, {"true", "1"}, {"false", "0"}}},
      {"boolean", "cut-pages-default", "CutPages", {{"true", "1"}, {"false", "0"}, {"false", "0"}}},
      {"resolution", "printer-resolution-default", "Resolution",
       {{"180dpi", "180dpi"}, {"90x180dpi", "90x180dpi"}, {"180x90dpi", "180x90dpi"}, {"90dpi", "90dpi"}}},
  };
  // The paper loaded, a size and a media type: PAPPL's media-col-ready.
  const std::vector<std::pair<std::string, std::string>> sizes = {
      {"om_80x5000mm_80x5000mm", "80x5000mm"}, {"om_80x80mm_80x80mm", "80x80mm"},
      {"om_80x100mm_80x100mm", "80x100mm"},   {"om_80x150mm_80x150mm", "80x150mm"},
      {"om_80x200mm_80x200mm", "80x200mm"},   {"om_80x297mm_80x297mm", "80x297mm"},
      {"om_80x500mm_80x500mm", "80x500mm"},   {"om_80x1000mm_80x1000mm", "80x1000mm"}};
  const std::vector<std::pair<std::string, std::string>> media_types = {
      {"cut", "Cut"},   {"cut-receipt", "CutReceipt"},       {"feed", "Feed"},
      {"line-feed", "LineFeed"}, {"feed-tear-off", "FeedTearOff"}, {"cut-label", "CutLabel"}};

  for (size_t number = 0; number < sizes.size(); number++) {
    SCOPED_TRACE("case " + std::to_string(number));
    std::string set = "{\n  OPERATION Set-Printer-Attributes\n  GROUP operation-attributes-tag\n"
                      "  ATTR charset attributes-charset utf-8\n  ATTR naturalLanguage attributes-natural-language en\n"
                      "  ATTR uri printer-uri $uri\n  GROUP printer-attributes-tag\n";
    std::vector<std::string> options;
    for (const Setting& setting : settings) {
      const auto& [ipp, choice] = setting.values[number % setting.values.size()];
      set += "  ATTR " + setting.ipp_type + " " + setting.attribute + " " + ipp + "\n";
      options.push_back(setting.option + "=" + choice);
    }
    const auto& [type, type_choice] = media_types[number % media_types.size()];
    set += "  ATTR collection media-col-ready { MEMBER keyword media-size-name " + sizes[number].first +
           " MEMBER keyword media-source main-roll MEMBER keyword media-type " + type +
           " MEMBER integer media-left-margin 387 MEMBER integer media-right-margin 387"
           " MEMBER integer media-top-margin 0 MEMBER integer media-bottom-margin 0 }\n"
           "  STATUS successful-ok\n}\n";
    options.push_back("PageSize=" + sizes[number].second);
    options.push_back("MediaType=" + type_choice);
    Result defaults = Ipptool(Uri("receipt", true), set);
    ASSERT_EQ(defaults.status, 0) << defaults.out;

    // The buzzer (Beep takes 0 and 1 in turn) and the media type's end.
    // The application's test page never plays the buzzer, whatever the
    // default (nor opens a drawer); the queue's test page follows them.
    const int media_type = int(number % media_types.size());
    const std::string end = JobEnd(number % 2, media_type), app_end = JobEnd(0, media_type);
    const std::string app_bytes = PrintTestPage(app_end);
    const std::vector<std::string> app_lines = AppTestPageLines();
    Result queue = RunCupsfilter(dir.path() + "/cups", PPD_DIR "/tr80.ppd", "/usr/share/cups/data/testprint", options);
    ASSERT_EQ(queue.status, 0) << queue.Err();
    const std::vector<std::string> queue_lines = TestPageLines(queue);

    // The printer's and the driver's names, then the eleven settings.
    ASSERT_EQ(app_lines.size(), 13u) << Log();
    ASSERT_EQ(queue_lines.size(), 13u) << queue.Err();
    EXPECT_EQ(app_lines[0], "Printer: receipt");
    EXPECT_EQ(app_lines[1], "Driver: tarkel_tr80");
    EXPECT_EQ(queue_lines[1], "Driver: tr80.ppd");
    for (size_t line = 2; line < app_lines.size(); line++) {
      EXPECT_EQ(app_lines[line], queue_lines[line]);
      EXPECT_EQ(app_lines[line].find("0dpi"), std::string::npos) << "a raw resolution: " << app_lines[line];
    }

    // Both pages print, and here is what they look like.
    for (const auto& [host, bytes, host_end] : {std::tuple<std::string, std::string, std::string>{
                                                    "application", app_bytes, app_end},
                                                {"queue", queue.out, end}}) {
      ReceiptPrinter printer;
      printer.Play(bytes);
      EXPECT_FALSE(printer.failed()) << host;
      EXPECT_TRUE(EndsWith(bytes, host_end)) << host;
      png_file::Write(std::string(TEST_OUTPUT_DIR) + "/test-page-" + std::to_string(number) + "-" + host + ".png",
                      printer.Paper());
    }
  }
}

// CUPS's conformance suites of ipptool run to their end on a printer
// whose jobs wait for their turn, as on a network printer.  What fails is
// only what PAPPL 1.3.1 does not offer (the printer application's page
// lists it): operations such as Restart-Job and Set-Job-Attributes, and
// attributes such as printer-supply.
TEST_F(PrinterApp, IppConformanceSuitesRunToTheirEnd) {
  Stop();
  // PAPPL 1.3.1 lists "tls" in uri-security-supported to a client on
  // localhost but no ipps:// URI in printer-uri-supported, which the test
  // suite flags; from the network it lists both.
  Start({"tls=off"});
  const int device_port = FreePort();
  SocketPrinter printer(device_port, 65536, 0);
  ASSERT_TRUE(AddPrinter("receipt", "tarkel_tr80", "socket://127.0.0.1:" + std::to_string(device_port)));
  png_file::Image logo(200, 100);
  png_file::Write(dir.path() + "/doc.png", logo);
  // printer-up-time counts whole seconds from the start: 0 in the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  struct Suite {
    const char* file;
    std::set<std::string> absent;  // what PAPPL 1.3.1 does not offer
  };
  const std::set<std::string> pwg_5100_12 = {
      "ippget-event-life", "job-settable-attributes-supported", "printer-settable-attributes-supported",
      // Restart-Job, Purge-Jobs, Set-Job-Attributes
      "operations-supported WITH-VALUE \"0x000E\"", "operations-supported WITH-VALUE \"0x0012\"",
      "operations-supported WITH-VALUE \"0x0014\""};
  std::set<std::string> ipp_2_2 = pwg_5100_12;
  ipp_2_2.insert({"multiple-document-jobs-supported WITH-VALUE \"true\"", "number-up-default", "number-up-supported",
                  "overrides-supported", "printer-alert", "printer-alert-description", "printer-message-from-operator",
                  "which-jobs-supported WITH-VALUE \"proof-print\""});
  // Restart-, Shutdown- and Startup-Printer, Reprocess-Job, Suspend-Current-
  // Job, Resume-Job, Promote-Job, Schedule-Job-After, Cancel-Document,
  // Get-Document-Attributes, Get-Documents, Set-Document-Attributes and
  // Resubmit-Job.
  for (const char* op : {"0x0029", "0x002A", "0x002B", "0x002C", "0x002E", "0x002F", "0x0030", "0x0031", "0x0033",
                         "0x0034", "0x0035", "0x0037", "0x003A"})
    ipp_2_2.insert(std::string("operations-supported WITH-VALUE \"") + op + "\"");
  const Suite suites[] = {
      {"ipp-1.1.test", {}},
      {"ipp-2.0.test", {}},
      {"ipp-2.1.test", pwg_5100_12},
      {"ipp-2.2.test", ipp_2_2},
      {"ipp-everywhere.test",
       {"overrides-supported", "preferred-attributes-supported", "print-rendering-intent-default",
        "print-rendering-intent-supported", "printer-supply", "printer-supply-description",
        "pwg-raster-document-sheet-back"}},
  };
  for (const Suite& suite : suites) {
    SCOPED_TRACE(suite.file);
    Result r = RunFilter({.args = std::vector<std::string>{"-t", "-f", dir.path() + "/doc.png", Uri("receipt"),
                                                           std::string("/usr/share/cups/ipptool/") + suite.file},
                          .program = "ipptool"});
    std::set<std::string> expected;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
      if (const size_t at = line.find("EXPECTED: "); at != std::string::npos) expected.insert(line.substr(at + 10));
    std::vector<std::string> unexplained;
    for (const std::string& missing : expected)
      if (!suite.absent.count(missing)) unexplained.push_back(missing);
    EXPECT_TRUE(unexplained.empty()) << testing::PrintToString(unexplained) << "\n" << r.out;
    EXPECT_EQ(r.status, suite.absent.empty() ? 0 : 1) << r.out;
    EXPECT_EQ(r.out.find("Duplicate"), std::string::npos) << r.out;
  }
}

// A job that waits behind another shows a state IPP knows (its
// job-state-reasons, no job-hold-until of the queue's own), and one that
// its client holds while it waits stays held, with the client's
// job-hold-until, until its client releases it.
TEST_F(PrinterApp, AWaitingJobShowsItsStateAndKeepsItsClientsHold) {
  const int device_port = FreePort();
  SocketPrinter printer(device_port, 4096, 0, 16384);
  ASSERT_TRUE(AddPrinter("receipt", "tarkel_tr80", "socket://127.0.0.1:" + std::to_string(device_port)));
  const std::vector<PixelPage> long_one = {TestPage(180, 180, 6000, 1)}, short_one = {TestPage(180, 180, 300, 2)};
  printer.Stall(true);
  const int first = Submit(port, PwgPrintJobRequest(port, "receipt", "shop", 6000), PwgRaster(long_one)).job_id;
  const int second = Submit(port, PwgPrintJobRequest(port, "receipt", "shop", 300), PwgRaster(short_one)).job_id;
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  ASSERT_GE(WaitUntil([&] { return JobState("receipt", first) == "processing"; }, 10, 20), 0);
  const std::string get = IppTest("Get-Job-Attributes", R"(  ATTR integer job-id $job
  ATTR name requesting-user-name shop
  STATUS successful-ok
  EXPECT job-state-reasons
)");
  const std::map<std::string, std::string> job = {{"job", std::to_string(second)}};
  const Result waiting = Ipptool(Uri("receipt"), get, job);
  EXPECT_EQ(waiting.status, 0) << waiting.out;
  EXPECT_EQ(waiting.out.find("job-hold-until ("), std::string::npos) << waiting.out;
  EXPECT_NE(waiting.out.find("job-state-reasons (keyword) = job-queued\n"), std::string::npos) << waiting.out;

  const std::string hold = IppTest("Hold-Job", "  ATTR integer job-id $job\n  ATTR name requesting-user-name shop\n"
                                               "  STATUS successful-ok\n");
  ASSERT_EQ(Ipptool(Uri("receipt"), hold, job).status, 0);
  printer.Stall(false);
  EXPECT_EQ(WaitForJob("receipt", first), "completed");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const Result held = Ipptool(Uri("receipt"), get, job);
  EXPECT_NE(held.out.find("job-state (enum) = pending-held"), std::string::npos) << held.out;
  EXPECT_NE(held.out.find("job-state-reasons (keyword) = job-hold-until-specified"), std::string::npos) << held.out;
  EXPECT_NE(held.out.find("job-hold-until (keyword) = indefinite\n"), std::string::npos) << held.out;

  const std::string release = IppTest("Release-Job", "  ATTR integer job-id $job\n  ATTR name requesting-user-name shop\n"
                                                     "  STATUS successful-ok\n");
  ASSERT_EQ(Ipptool(Uri("receipt"), release, job).status, 0);
  EXPECT_EQ(WaitForJob("receipt", second), "completed");
  ASSERT_TRUE(printer.WaitFor([&](const std::string& got) {
    return got.size() >= FilterBytes(long_one).size() + FilterBytes(short_one).size();
  }));
  EXPECT_EQ(SplitReceipts(printer.Received(), {FilterBytes(long_one), FilterBytes(short_one)}),
            (std::vector<int>{0, 1}));
}

TEST_F(PrivateCups, AnEverywhereQueuePrintsThroughTheApplication) {
  AppServer app;
  app.Start();
  ASSERT_TRUE(app.AddFolderPrinter("receipt", "cups"));
  ASSERT_TRUE(AddEverywhereQueue(app.Uri("receipt"), "app")) << "no PPD made for the queue";
  const int id = Submit(SOURCE_DIR "/examples/receipt.pdf", {}, "app");
  ASSERT_GT(id, 0);
  EXPECT_EQ(WaitForJobEnd(id, 120), IPP_JSTATE_COMPLETED);
  const std::string bytes = app.PrintedInto("cups");
  EXPECT_TRUE(StartsWith(bytes, kPrinterStart)) << Hex(bytes.substr(0, 30));
  EXPECT_NE(bytes.find(BandHeader(0, 48)), std::string::npos);
  EXPECT_TRUE(EndsWith(bytes, JobEnd())) << Hex(bytes.substr(bytes.size() - std::min<size_t>(bytes.size(), 30)));
  if (HasFailure()) std::cerr << app.Log();
}

TEST_F(PrinterApp, TheConfigurationFileSetsWhatTheCommandLineDoesNot) {
  Stop();
  const std::string config = dir.Write("app.conf",
                                       "# a shop that trusts its network\n"
                                       "network-drawer   allow\n"
                                       "\n"
                                       "admin-group lpadmin   # who may change things\n");
  Start({"config-file=" + config});
  AddFilePrinters();
  Attributes kick = {{"resolution", "printer-resolution 180dpi"},
                     {"collection", MediaCol(120, 180, "cut")},
                     {"keyword", "cash-drawer-before drawer-2"}};
  const int id = Print("receipt", PwgRaster(InkPages(120)), "image/pwg-raster", kick, "configured");
  ASSERT_GT(id, 0);
  ASSERT_EQ(WaitForJob("receipt", id), "completed");
  EXPECT_TRUE(StartsWith(Output("normal", "configured"), DrawerKick(2, 0)));
  Stop();

  // Settings it cannot use stop the server with a message, not a guess.
  struct Bad {
    std::string option;
    std::string message;
  };
  for (const Bad& bad : std::vector<Bad>{{"network-drawer=sometimes", "network-drawer is allow or deny"},
                                         {"tls=maybe", "tls is on or off"},
                                         {"spool-reserve=lots", "spool-reserve is megabytes"},
                                         {"server-port=99999", "Bad server-port"},
                                         {"config-file=" + dir.path() + "/missing.conf", "Unable to read"}}) {
    Result r = RunFilter({.args = std::vector<std::string>{"SNAP_COMMON=" + dir.path() + "/run", APP_PATH, "server",
                                                           "-o", "listen-hostname=127.0.0.1", "-o",
                                                           "server-port=" + std::to_string(FreePort()), "-o", bad.option},
                          .program = "env"});
    EXPECT_NE(r.status, 0) << bad.option;
    EXPECT_NE(r.Err().find(bad.message), std::string::npos) << bad.option << ": " << r.Err();
  }
}

}  // namespace
