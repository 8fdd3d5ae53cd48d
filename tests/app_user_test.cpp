// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// The printer application as a new user meets it: the server started by
// hand as the README says, with a state folder that does not exist yet;
// device discovery without avahi-daemon; sub-commands without a server;
// PDF, PostScript and text documents printed as the PPD queue prints them;
// documents it cannot print refused at submission; a failed job that says
// why; the Printing Defaults page as a person reads it in Chromium; and a
// CUPS -m everywhere queue named after the model.
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>

#include "expect.h"
#include "filter_chain.h"
#include "printer_app.h"
#include "private_cups.h"
#include "receipt_printer.h"

using namespace harness;
using namespace expect;

extern "C" char* _ppdCreateFromIPP(char* buffer, size_t bufsize, ipp_t* response);

namespace {

constexpr const char* kRawAttributeNames[] = {"cash-drawer-before", "cash-drawer-before-pulse", "cash-drawer-after",
                                              "cash-drawer-after-pulse", "print-area-position", "buzzer",
                                              "trim-top", "cut-pages"};

// A shop receipt of 42 columns, the printer's own width, with the prices
// at the right edge.
std::string TextReceipt() {
  const std::pair<const char*, const char*> items[] = {
      {"Espresso", "2.40"}, {"Cappuccino, large", "3.90"}, {"Croissant", "2.10"}, {"Sparkling water 0.5 l", "1.80"},
      {"Total", "10.20"},   {"Paid by card", "10.20"}};
  std::string text = "              CORNER CAFE\n         12 Market Street, Town\n\n";
  for (const auto& [item, price] : items) {
    std::string line = item;
    line += std::string(42 - line.size() - strlen(price), '.') + price;
    text += line + "\n";
  }
  return text + "\n        Thank you and see you soon\n";
}

bool AvahiRunning() { return RunFilter({.args = std::vector<std::string>{"-x", "avahi-daemon"}, .program = "pgrep"}).status == 0; }

// The value after "NAME (TYPE) = " in ipptool's output, or "".
std::string Value(const std::string& out, const std::string& name) {
  size_t at = out.find(name + " (");
  if (at == std::string::npos) return "";
  at = out.find(") = ", at);
  return out.substr(at + 4, out.find('\n', at) - at - 4);
}

// The printer application started by hand, as the README has it, with its
// state folder at a path that does not exist yet, and a printer "shop"
// that writes a file per job.
class HandStartedApp : public ::testing::Test, public AppServer {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir.path() + "/out/shop");
    StartByHand(dir.path() + "/var/lib/tarkel-printer-app", options_);
  }
  void TearDown() override {
    const std::string report = HasFailure() ? FailureReport() : "";
    Stop();
    std::cerr << report;
  }
  // A sub-command, run as the user runs it, with the server's state folder.
  // TMPDIR is the server's, where a normal user's server and sub-commands
  // meet on a socket, unless tmp names another.
  Result Command(const std::vector<std::string>& args, const std::string& state = "", const std::string& tmp = "") {
    std::vector<std::string> all = {"SNAP_COMMON=" + (state.empty() ? state_dir : state),
                                    "TMPDIR=" + (tmp.empty() ? dir.path() : tmp),
                                    "LSAN_OPTIONS=suppressions=" SOURCE_DIR "/tests/pappl_mainloop.supp", APP_PATH};
    all.insert(all.end(), args.begin(), args.end());
    return RunFilter({.args = all, .program = "env"});
  }
  void AddShop() {
    Result r = Command({"add", "-d", "shop", "-m", "tarkel_tr80", "-v", "file://" + dir.path() + "/out/shop"});
    ASSERT_EQ(r.status, 0) << r.out << r.Err();
  }
  // Submits a file with submit's options; the job's id, 0 when refused.
  int Submit(const std::string& file, const std::vector<std::string>& options, Result* result = nullptr) {
    std::vector<std::string> args = {"submit", "-d", "shop"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(file);
    Result r = Command(args);
    if (result) *result = r;
    const size_t dash = r.out.find("shop-");
    return r.status == 0 && dash != std::string::npos ? atoi(r.out.c_str() + dash + 5) : 0;
  }
  // What the printer got for the job of that name.
  std::string Printed(const std::string& job_name) { return ReadFile(dir.path() + "/out/shop/" + job_name + ".prn"); }
  std::string JobAttributes(int id) { return AppServer::JobAttributes("shop", id); }
  // The page as headless Chromium renders it, with a screenshot in the
  // test's output folder.
  std::string RenderedPage(const std::string& path, const std::string& screenshot, const std::string& script = "") {
    return AppServer::RenderedPage(path, std::string(TEST_OUTPUT_DIR) + "/" + screenshot, script);
  }
  std::vector<std::string> options_;
};

// The web interface's pages over TCP need a login of the admin group:
// root's, with a PAM service of the test's own that takes any password
// (PAM's su service does so only for a server that runs as root).
class WebPages : public HandStartedApp {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir.path() + "/pam");
    dir.Write("pam/any-password", "auth required pam_permit.so\naccount required pam_permit.so\n");
    options_ = {"auth-service=" + dir.path() + "/pam/any-password"};
    HandStartedApp::SetUp();
  }
};

TEST_F(HandStartedApp, MakesItsStateFolderAndNoDeviceSearchEndsIt) {
  struct stat info;
  ASSERT_EQ(stat(state_dir.c_str(), &info), 0) << "no state folder";
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(LocalSocket()));
  AddShop();

  const bool avahi = AvahiRunning();
  const std::string socket = LocalSocket();
  struct Case {
    const char* name;
    std::function<bool()> run;  // true when it came back as it should
  };
  const std::vector<Case> cases = {
      {"the devices sub-command",
       [&] {
         Result r = Command({"devices"});
         EXPECT_EQ(r.signal, 0) << r.Err();
         return r.status == 0;
       }},
      {"the web interface's Add Printer page",
       [&] {
         Result r = RunFilter({.args = std::vector<std::string>{"-sf", "--unix-socket", socket,
                                                                "http://localhost/addprinter"},
                               .program = "curl"});
         // USB printers and the network printer's address stay on offer.
         return r.status == 0 && r.out.find("name=\"device_uri\"") != std::string::npos &&
                r.out.find("<option value=\"socket\">") != std::string::npos;
       }},
      {"Find-Devices",
       [&] {
         Result r = Ipptool(Uri("", true), R"({
  OPERATION 0x402b
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri system-uri $uri
  STATUS successful-ok
  STATUS client-error-not-found
})");
         return r.status == 0;
       }},
      {"a job for a printer found by DNS-SD",
       [&] {
         if (avahi) return true;
         Result add = CreatePrinter(Uri("", true), "found", "tarkel_tr80",
                                    "dnssd://Receipt%20Printer._pdl-datastream._tcp.local/");
         EXPECT_EQ(add.status, 0) << add.out;
         const std::string file = dir.Write("found.txt", TextReceipt());
         Result r = Command({"submit", "-d", "found", file});
         EXPECT_EQ(r.status, 0) << r.Err();
         for (int i = 0; i < 200 && Log().find("Unable to find dnssd://") == std::string::npos; i++) usleep(50000);
         return Log().find("Unable to find dnssd://") != std::string::npos;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.run());
    EXPECT_TRUE(Running()) << "the server ended";
  }
  // Run twice, the searches say once that they leave the network out.
  if (!avahi) {
    EXPECT_TRUE(cases[1].run() && cases[2].run());
    const std::string log = Log();
    const size_t first = log.find("Network discovery is off");
    EXPECT_NE(first, std::string::npos) << "the log does not say that network discovery is off";
    // News, at information level: PAPPL's line starts with the level.
    EXPECT_EQ(log.rfind("\nI [", first), log.rfind("\n", first)) << "not at information level:\n"
                                                                 << log.substr(log.rfind("\n", first), 120);
    EXPECT_EQ(log.find("Network discovery is off", first + 1), std::string::npos) << "said more than once";
  }
  EXPECT_TRUE(Running()) << "the server ended";
}

TEST_F(HandStartedApp, ASubCommandWithoutAServerSaysWhatToRun) {
  Stop();
  const std::string nowhere = dir.path() + "/no/state";
  // A normal user's sub-commands look in the temporary folder, where the
  // stopped server left its socket: another, empty one.
  const std::string nowhere_tmp = dir.path() + "/empty-tmp";
  std::filesystem::create_directories(nowhere_tmp);
  const std::string file = dir.Write("receipt.txt", TextReceipt());
  const std::vector<std::vector<std::string>> commands = {
      {"printers"},
      {"add", "-d", "shop", "-m", "tarkel_tr80", "-v", "file:///dev/null"},
      {"submit", "-d", "shop", file},
      {"jobs", "-d", "shop"},
      {"modify", "-d", "shop", "-o", "buzzer=true"},
      {"cancel", "-d", "shop", "-j", "1"},
  };
  for (const std::vector<std::string>& command : commands) {
    SCOPED_TRACE(command[0]);
    Result r = Command(command, nowhere, nowhere_tmp);
    EXPECT_EQ(r.status, 1);
    const std::string err = r.Err();
    // Root's sub-commands look for the system's server; a normal user's
    // for the user's own, and are told of sudo for the system's.
    const std::string socket = getuid() == 0 ? nowhere + "/tarkel-printer-app.sock"
                                             : nowhere_tmp + "/tarkel-printer-app" + std::to_string(getuid()) + ".sock";
    EXPECT_NE(err.find("The server is not running (" + socket + ": No such file or directory)"), std::string::npos)
        << err;
    EXPECT_NE(err.find("tarkel-printer-app server -o log-file=-"), std::string::npos) << err;
    if (getuid() == 0)
      EXPECT_NE(err.find("systemctl start tarkel-printer-app"), std::string::npos) << err;
    else
      EXPECT_NE(err.find("run 'sudo tarkel-printer-app " + command[0] + " ...'"), std::string::npos) << err;
    EXPECT_EQ(err.find("Unable to start server"), std::string::npos) << err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/no")) << "a sub-command made the state folder";
}

// status says the server's and a printer's state, the date it began and
// the reasons, each word apart: a paused printer, the same printer
// resumed, and the server.
TEST_F(HandStartedApp, StatusSaysTheStateItsDateAndTheReasonsApart) {
  AddShop();
  struct Case {
    const char* name;
    std::vector<std::string> before;  // a sub-command run first
    std::vector<std::string> status;
    std::string before_date, after_date;  // the line around the date of the state
  };
  const std::vector<Case> cases = {
      {"paused printer", {"pause", "-d", "shop"}, {"status", "-d", "shop"}, "Running, stopped since ", ": paused.\n"},
      {"resumed printer", {"resume", "-d", "shop"}, {"status", "-d", "shop"}, "Running, idle since ", ".\n"},
      {"server", {}, {"status"}, "Running, idle since ", ".\n"},
  };
  // An HTTP date, as "Mon, 04 Jan 2027 09:20:41 GMT": A an upper-case
  // letter, a a lower-case one, 0 a digit.
  const std::string kDate = "Aaa, 00 Aaa 0000 00:00:00 GMT";
  auto is_date = [&](const std::string& text) {
    if (text.size() != kDate.size()) return false;
    for (size_t i = 0; i < text.size(); i++) {
      const unsigned char c = text[i];
      const bool fits = kDate[i] == 'A' ? isupper(c) : kDate[i] == 'a' ? islower(c) : kDate[i] == '0' ? isdigit(c)
                                                                                               : c == kDate[i];
      if (!fits) return false;
    }
    return true;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.before.empty()) {
      Result r = Command(c.before);
      ASSERT_EQ(r.status, 0) << r.out << r.Err();
    }
    // PAPPL 1.3.1's status sub-command exits with its connection to the
    // server still open (_papplMainloopShowStatus never closes it), which
    // the sanitizer build's leak check would report: off for it alone.
    const char* asan = getenv("ASAN_OPTIONS");
    std::vector<std::string> args = {"SNAP_COMMON=" + state_dir, "TMPDIR=" + dir.path(),
                                     std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "detect_leaks=0",
                                     APP_PATH};
    args.insert(args.end(), c.status.begin(), c.status.end());
    Result r = RunFilter({.args = args, .program = "env"});
    EXPECT_EQ(r.status, 0) << r.Err();
    ASSERT_EQ(r.out.size(), c.before_date.size() + kDate.size() + c.after_date.size()) << r.out;
    EXPECT_EQ(r.out.substr(0, c.before_date.size()), c.before_date);
    EXPECT_TRUE(is_date(r.out.substr(c.before_date.size(), kDate.size()))) << r.out;
    EXPECT_EQ(r.out.substr(c.before_date.size() + kDate.size()), c.after_date);
  }
}

TEST_F(HandStartedApp, DocumentsPrintAsThePpdQueuePrintsThem) {
  AddShop();
  TempDir serverbin;
  ASSERT_EQ(MakeServerBin(serverbin.path()).status, 0);
  struct Case {
    const char* name;
    std::string file;                 // its name is the job's
    std::vector<std::string> submit;  // submit's options
    std::vector<std::string> cups;    // the same settings for the PPD queue
    int copies;
  };
  const std::string text = TextReceipt();
  const std::vector<Case> cases = {
      {"PDF receipt", dir.Write("receipt.pdf", ReadFile(SOURCE_DIR "/examples/receipt.pdf")), {}, {}, 1},
      {"PostScript receipt", dir.Write("receipt.ps", ReadFile(SOURCE_DIR "/examples/receipt.ps")), {}, {}, 1},
      {"42-column text receipt", dir.Write("receipt.txt", text), {}, {}, 1},
      {"PDF, drawer 1 after printing and the buzzer, 2 copies",
       dir.Write("receipt-2.pdf", ReadFile(SOURCE_DIR "/examples/receipt.pdf")),
       {"-o", "cash-drawer-after=drawer-1", "-o", "buzzer=true", "-o", "copies=2"},
       {"EndCD=1", "Beep=1"},
       2},
      {"text on an 80 x 200 mm page, fed 33 mm", dir.Write("receipt-200.txt", text),
       {"-o", "media=om_80x200mm_80x200mm", "-o", "media-type=feed"}, {"PageSize=80x200mm", "MediaType=Feed"}, 1},
      {"PostScript at 90 x 180 dpi", dir.Write("receipt-90.ps", ReadFile(SOURCE_DIR "/examples/receipt.ps")),
       {"-o", "printer-resolution=90x180dpi"}, {"Resolution=90x180dpi"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result submitted;
    const int id = Submit(c.file, c.submit, &submitted);
    ASSERT_GT(id, 0) << submitted.Err();
    ASSERT_EQ(WaitForJob("shop", id, 60), "completed") << JobAttributes(id);
    Result queue = RunCupsfilter(serverbin.path(), PPD_DIR "/tr80.ppd", c.file, c.cups, c.copies);
    ASSERT_EQ(queue.status, 0) << queue.Err();
    const std::string printed = Printed(std::filesystem::path(c.file).filename());
    EXPECT_TRUE(printed == queue.out) << "not the PPD queue's bytes: " << printed.size() << " against "
                                      << queue.out.size();
    EXPECT_EQ(Value(JobAttributes(id), "job-impressions-completed"), std::to_string(c.copies));
  }
  // The text receipt's 42 columns span the print area as they do on the
  // PPD queue: 445 dots of 17 characters to the inch, centred.
  ReceiptPrinter printer;
  printer.Play(Printed("receipt.txt"));
  ASSERT_FALSE(printer.failed());
  const png_file::Image paper = printer.Paper();
  int left = paper.width, right = -1;
  for (int y = 0; y < paper.height; y++)
    for (int x = 0; x < paper.width; x++)
      if (paper.Get(x, y)) left = std::min(left, x), right = std::max(right, x);
  EXPECT_NEAR(left, 34, 6);
  EXPECT_NEAR(right, 478, 6);
}

// Standard error that is a file of more than PAPPL's 1 MiB log size, as
// after a long run with "2>>file": the server starts, prints and answers,
// and its log goes on in that file.
TEST_F(HandStartedApp, ALongLogOnStandardErrorKeepsTheServerAnswering) {
  Stop();
  const std::string log = dir.path() + "/log.txt";
  {  // 20 000 lines of an earlier run: 1.5 MB
    std::string earlier;
    for (int i = 0; i < 20000; i++) earlier += "I [earlier run] a line of the log of a run before this one, some 80 bytes.\n";
    std::ofstream(log, std::ios::app) << earlier;
  }
  StartByHand(state_dir, options_);
  ASSERT_TRUE(Running());
  AddShop();
  const int id = Submit(dir.Write("receipt.txt", TextReceipt()), {});
  ASSERT_GT(id, 0);
  EXPECT_EQ(WaitForJob("shop", id, 60), "completed");
  EXPECT_NE(Log().find("Completed, job-impressions-completed=1."), std::string::npos);
}

// The server refuses to start where its mends of PAPPL's faults do not
// hold: here a library loaded before PAPPL defines a function that the
// application stands in for (its stand-in would call that one on, not
// PAPPL's) and one that it calls.  One line names PAPPL's version and
// both, and the server ends with EX_UNAVAILABLE before it listens.
TEST_F(HandStartedApp, RefusesToStartWherePapplIsNotAsItsMendsNeed) {
  Stop();
  const std::string source = dir.Write("in_front.c", "void* papplDeviceOpen(void) { return 0; }\n"
                                                     "void _papplPrinterWebHome(void) {}\n");
  const std::string library = dir.path() + "/libin_front.so";
  Result cc = RunFilter({.args = std::vector<std::string>{"-shared", "-fPIC", "-o", library, source}, .program = "cc"});
  ASSERT_EQ(cc.status, 0) << cc.Err();
  FilterRun server({.args = std::vector<std::string>{"LD_PRELOAD=" + library, "ASAN_OPTIONS=verify_asan_link_order=0",
                                                     "SNAP_COMMON=" + dir.path() + "/refused", APP_PATH, "server",
                                                     "-o", "log-file=-",
                                                     "-o", "listen-hostname=127.0.0.1", "-o",
                                                     "server-port=" + std::to_string(port), "-o", "config-file=/dev/null"},
                    .program = "env"});
  const Result r = server.Wait(30);
  EXPECT_EQ(r.status, EX_UNAVAILABLE) << r.Err();
  ASSERT_EQ(r.err.size(), 1u) << r.Err();
  const std::string& line = r.err[0];
  EXPECT_TRUE(HasLineMatching(line, R"(^F \[.*\] Refusing to start on PAPPL 1\.3\.[0-9]+ \(/[^ ]+libpappl\.so)"))
      << line;
  for (const std::string name : {"papplDeviceOpen", "_papplPrinterWebHome"})
    EXPECT_NE(line.find(name + " comes from " + library + ", not from PAPPL"), std::string::npos) << line;
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/refused/tarkel-printer-app.sock"));
}

TEST_F(HandStartedApp, ACancelledDocumentStopsWhereItIs) {
  AddShop();
  // 80 000 lines: 52 pages of 5 m, which take the filters some seconds
  // more than the cancel takes to come, even in a sanitizer's build.
  std::string text;
  for (int i = 0; i < 8000; i++) text += TextReceipt();
  const std::string file = dir.Write("long.txt", text);
  const int id = Submit(file, {});
  ASSERT_GT(id, 0);
  for (int i = 0; i < 600 && Printed("long.txt").empty(); i++) usleep(20000);
  ASSERT_FALSE(Printed("long.txt").empty()) << "nothing printed";
  Result cancel = Command({"cancel", "-d", "shop", "-j", std::to_string(id)});
  EXPECT_EQ(cancel.status, 0) << cancel.Err();
  EXPECT_EQ(WaitForJob("shop", id, 30), "canceled");
  // The page under way ends with the filter's flush and reset; no feed
  // and cut of a job's end follows.
  const std::string printed = Printed("long.txt");
  EXPECT_TRUE(EndsWith(printed, kReset)) << Hex(printed.substr(printed.size() - std::min<size_t>(printed.size(), 16)));
  EXPECT_FALSE(EndsWith(printed, JobEnd())) << "printed to the end";
  EXPECT_TRUE(Running());
}

TEST_F(HandStartedApp, ADocumentItCannotPrintIsRefused) {
  AddShop();
  const std::string formats = Value(PrinterAttributes("shop", "document-format-supported"), "document-format-supported");
  for (const char* format : {"application/pdf", "application/postscript", "text/plain"})
    EXPECT_NE(formats.find(format), std::string::npos) << format;

  struct Case {
    const char* name;
    std::string document;
    std::string format;  // document-format, or none
  };
  const std::vector<Case> cases = {
      {"GIF picture", "GIF89a\x01\x00\x01\x00\x80\x00\x00", "image/gif"},
      {"word processor document", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8), "application/msword"},
      {"bytes of no known kind", std::string("\xFE\xFF\x00\x01\x02\x03", 6), ""},
      {"text with a NUL in it", std::string("Total 10.20\n\0\n", 14), ""},
      // A drawer kick must say that it is raw ESC/POS: it never passes for text.
      {"ESC/POS that does not say so", Bytes({0x1B, 0x40, 0x1B, 0x70, 0x00, 0x19, 0xFF}) + "Total 10.20\n", ""},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.Write("refused-" + std::to_string(++number), c.document);
    Result submitted;
    std::vector<std::string> options;
    if (!c.format.empty()) options = {"-o", "document-format=" + c.format};
    EXPECT_EQ(Submit(file, options, &submitted), 0);
    EXPECT_NE(submitted.Err().find("The printer cannot"), std::string::npos) << submitted.Err();
    EXPECT_EQ(submitted.Err().find("spooled-raster"), std::string::npos) << "names a format of its own";
    for (const char* op : {"Print-Job", "Validate-Job"}) {
      if (c.format.empty() && strcmp(op, "Validate-Job") == 0) continue;  // no document to tell by
      Result r = Ipptool(Uri("shop"), IppTest(op, R"(  ATTR name requesting-user-name test
  ATTR mimeMediaType document-format $format
  FILE $filename
  STATUS client-error-document-format-not-supported
)"),
                         {{"format", c.format.empty() ? "application/octet-stream" : c.format}}, file);
      EXPECT_EQ(r.status, 0) << op << ":\n" << r.out;
    }
  }
  Result jobs = Command({"jobs", "-d", "shop"});
  EXPECT_EQ(jobs.out, "") << "a refused document made a job";
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() + "/out/shop")) << "the printer got something";
}

TEST_F(WebPages, AFailedJobSaysWhyInItsStateAndOnTheJobList) {
  AddShop();
  const std::string file = dir.Write("broken.pdf", "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\n%%EOF\n");
  const int id = Submit(file, {});
  ASSERT_GT(id, 0);
  ASSERT_EQ(WaitForJob("shop", id, 60), "aborted");
  const std::string message = Value(JobAttributes(id), "job-state-message");
  EXPECT_NE(message, "");
  EXPECT_EQ(message.find("Unable to process job"), std::string::npos) << message;
  const std::string page = RenderedPage("/shop/jobs", "failed-job.png");
  EXPECT_NE(page.find(": " + message), std::string::npos) << "the job list does not say why:\n" << page;
  // The job list needs a login from the network, and so does the reason.
  Result script = RunFilter({.args = std::vector<std::string>{"-sf", "http://127.0.0.1:" + std::to_string(port) +
                                                                         "/tarkel-page.js"},
                             .program = "curl"});
  EXPECT_EQ(script.status, 0);
  EXPECT_NE(script.out.find("var failed = {};"), std::string::npos) << script.out;
}

// The Add Printer form takes a network printer on any port, as the server
// does: the browser lets HOST:PORT through, refuses what is no address,
// and the printer is added.
TEST_F(WebPages, TheAddPrinterFormTakesANetworkPrintersPort) {
  const std::string script = R"js(
    var form = document.forms['form'];
    form['device_uri'].value = 'socket';
    form['device_uri'].onchange();
    var taken = function (text) { form['hostname'].value = text; return form['hostname'].checkValidity(); };
    var said = ['127.0.0.1:47291', 'printer.shop.example:9100', '[::1]:9100', '192.168.1.50', 'printer.shop.example',
                'printer:port', 'two words:9100', ':9100'].map(function (text) { return text + '=' + taken(text); });
    form['hostname'].value = '127.0.0.1:47291';
    form['printer_name'].value = 'counter';
    form['driver_name'].value = 'tarkel_tr80';
    form.requestSubmit();
    return said.join(' ');)js";
  const std::string page = RenderedPage("/addprinter", "add-printer.png", script);
  const std::string said = page.substr(page.find_last_of('\n', page.size() - 2) + 1);
  EXPECT_EQ(said,
            "127.0.0.1:47291=true printer.shop.example:9100=true [::1]:9100=true 192.168.1.50=true "
            "printer.shop.example=true printer:port=false two words:9100=false :9100=false\n")
      << page;
  Result printers;
  for (int i = 0; i < 100; i++) {
    printers = Command({"printers"});
    if (printers.out.find("counter") != std::string::npos) break;
    usleep(50000);
  }
  EXPECT_NE(printers.out.find("counter"), std::string::npos) << "the form added no printer:\n" << printers.out;
}

TEST_F(WebPages, ThePrintingDefaultsPageReadsAsTheShopOwnerReadsIt) {
  AddShop();
  const std::string page = RenderedPage("/shop/printing", "printing-defaults.png");
  ASSERT_NE(page.find("Printing Defaults"), std::string::npos) << page;
  for (const char* label : {"Open drawer before printing", "Drawer 1", "Drawers 1 and 2", "Pulse length before printing",
                            "150 ms", "Open drawer after printing", "Print area on wide pages", "Centre",
                            "Sound the buzzer after printing", "Skip blank paper above the print",
                            "Cut after every page and copy", "80 mm roll", "Feed and partial cut",
                            "180 x 180 dpi", "90 x 180 dpi (double width)", "180 x 90 dpi (double height)"})
    EXPECT_NE(page.find(label), std::string::npos) << "no \"" << label << "\" on the page:\n" << page;
  // No attribute keyword as a row's name, and no value keyword.
  for (const char* name : kRawAttributeNames)
    EXPECT_EQ(("\n" + page).find("\n" + std::string(name) + ":"), std::string::npos) << name << " shows:\n" << page;
  for (const char* keyword : {"cash-drawer", "drawer-1", "drawer-2", "print-area", "trim-top", "cut-pages", "50ms",
                              "om_80x", "5000mm", "90x180dpi", "180x90dpi", "180dpi", "(Cut)"})
    EXPECT_EQ(page.find(keyword), std::string::npos) << keyword << " shows:\n" << page;
}

TEST_F(PrivateCups, AnEverywhereQueueIsNamedAfterTheModel) {
  AppServer app;
  app.Start();
  ASSERT_TRUE(app.AddPrinter("receipt", "tarkel_tr80", "file:///dev/null"));
  // What CUPS asks the printer for when it makes the queue's PPD, and the
  // attributes it names the queue from.
  Result asked = app.Ipptool(app.Uri("receipt"), IppTest("Get-Printer-Attributes", R"(  VERSION 2.0
  ATTR keyword requested-attributes all,media-col-database
  STATUS successful-ok
  EXPECT printer-make-and-model OF-TYPE text WITH-VALUE "Tarkel TR80 Receipt Printer"
  EXPECT printer-device-id OF-TYPE text WITH-VALUE "/^MFG:Tarkel;MDL:TR80 Receipt Printer;/"
)"));
  EXPECT_EQ(asked.status, 0) << asked.out;

  ASSERT_TRUE(AddEverywhereQueue(app.Uri("receipt"), "app")) << "no PPD made for the queue";
  const std::string ppd = ReadFile(dir.path() + "/ppd/app.ppd");
  EXPECT_NE(ppd.find("*Manufacturer: \"Tarkel\""), std::string::npos) << ppd.substr(0, 600);
  Result options = Cups("lpoptions", {"-p", "app"});
  // CUPS names the queue "MODEL - IPP Everywhere" from the make and model;
  // the CUPS of Debian 12 (2.4.2-3+deb12u11) blanks every space in them and
  // names every driverless queue "Printer" (fixed in CUPS 2.4.12): where
  // it does, the queue takes the name this CUPS gives any printer.
  http_t* http = httpConnect2("127.0.0.1", app.port, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
  ASSERT_NE(http, nullptr);
  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  const std::string uri = app.Uri("receipt");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ipp_t* probe = cupsDoRequest(http, request, "/ipp/print/receipt");
  httpClose(http);
  ipp_attribute_t* make = ippFindAttribute(probe, "printer-make-and-model", IPP_TAG_TEXT);
  ASSERT_NE(make, nullptr);
  ippSetString(probe, &make, 0, "Acme Model 1");
  char probe_ppd[1024];
  ASSERT_NE(_ppdCreateFromIPP(probe_ppd, sizeof probe_ppd, probe), nullptr);
  const bool keeps_models = ReadFile(probe_ppd).find("*ModelName: \"Model 1\"") != std::string::npos;
  unlink(probe_ppd);
  ippDelete(probe);
  const std::string expected = keeps_models ? "TR80 Receipt Printer - IPP Everywhere" : "Printer - IPP Everywhere";
  EXPECT_NE(options.out.find("printer-make-and-model='" + expected + "'"), std::string::npos) << options.out;
  if (!keeps_models)
    std::cerr << "This CUPS names every driverless queue \"Printer\"; the application's make and model reached it.\n";
  if (HasFailure()) std::cerr << app.Log();
}

// CUPS turns text into PDF itself before an -m everywhere queue sends it
// on, at its own 10 characters to the inch, unless the queue's defaults
// say as the driver's text filter does.
TEST_F(PrivateCups, AnEverywhereQueuePrintsAsThePpdQueueDoes) {
  AppServer app;
  app.Start();
  ASSERT_TRUE(app.AddFolderPrinter("receipt", "cups"));
  ASSERT_TRUE(AddEverywhereQueue(app.Uri("receipt"), "app")) << "no PPD made for the queue";
  // The queue's defaults: NAME-default=VALUE of each of the text filter's.
  std::vector<std::string> text_defaults = {"-p", "app"};
  cups_option_t* defaults = nullptr;
  const int count = cupsParseOptions(filter_chain::kTextDefaults, 0, &defaults);
  for (int i = 0; i < count; i++)
    text_defaults.insert(text_defaults.end(), {"-o", std::string(defaults[i].name) + "-default=" + defaults[i].value});
  cupsFreeOptions(count, defaults);
  Cups("lpadmin", text_defaults);
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  TempDir serverbin;
  ASSERT_EQ(MakeServerBin(serverbin.path()).status, 0);
  for (const std::string& document : {std::string(SOURCE_DIR "/examples/receipt.pdf"), dir.Write("receipt.txt", TextReceipt())}) {
    SCOPED_TRACE(document);
    const int id = Submit(document, {}, "app");
    ASSERT_GT(id, 0);
    ASSERT_EQ(WaitForJobEnd(id, 120), IPP_JSTATE_COMPLETED);
    const std::string bytes = app.PrintedInto("cups");
    for (const auto& entry : std::filesystem::directory_iterator(app.dir.path() + "/out/cups")) std::filesystem::remove(entry.path());
    Result queue = RunCupsfilter(serverbin.path(), PPD_DIR "/tr80.ppd", document, {});
    ASSERT_EQ(queue.status, 0) << queue.Err();
    EXPECT_TRUE(bytes == queue.out) << "not the PPD queue's bytes: " << bytes.size() << " against " << queue.out.size();
  }
  if (HasFailure()) std::cerr << app.Log();
}

}  // namespace
