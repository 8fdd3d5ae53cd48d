// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// The printer's status in CUPS: a private cupsd's socket:// queue of the
// driver's PPD onto the virtual printer.  Paper out and cover open before
// the job (the reason shown, nothing of the job sent, the whole receipt
// once the printer is ready), the paper running out in the middle of a
// 400 mm receipt, paper near its end and the drawer's switch, a cancel
// while the job waits, a printer that answers nothing; and the unchanged
// bytes without a back channel or with the PPD's PrinterStatus off.  Each
// job's bytes at the printer are compared, byte for byte, with the
// filter's own output for the same job, plus the status commands where
// they belong.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "expect.h"
#include "private_cups.h"
#include "virtual_printer_fixture.h"
#include "wait_until.h"

using namespace harness;
using namespace expect;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// A receipt of rows raster lines.
std::string ReceiptRaster(unsigned rows) { return WriteRaster({ReceiptPage(rows)}); }

class CupsStatus : public PrivateCups {
 protected:
  // The virtual printer with these options, and the queue "receipt" on it.
  void StartPrinter(const std::vector<std::string>& options = {}, const std::string& ppd = PPD_DIR "/tr80.ppd") {
    printer.Start(options);
    AddQueue("socket://127.0.0.1:" + std::to_string(printer.port) + "/?snmp=false", ppd, "receipt");
  }

  // Prints the raster with the job options on the queue; the job's id.
  int Print(const std::string& raster, const std::vector<std::string>& options = {}) {
    const std::string file = dir.Write("job" + std::to_string(++files_) + ".ras", raster);
    const int id = Submit(file, options, "receipt");
    EXPECT_GT(id, 0);
    return id;
  }

  // What the filter sends for the raster and the job options without the
  // printer's status: its output with no back channel.
  static std::string Plain(const std::string& raster, const std::string& options = "",
                           const std::string& ppd = PPD_DIR "/tr80.ppd") {
    Result r = RunFilter({.options = options, .ppd = ppd, .input = raster});
    EXPECT_EQ(r.status, 0) << r.Err();
    return r.out;
  }

  // An attribute of the queue, or of a job, as keywords or text.
  std::vector<std::string> Attribute(const char* name, int job = 0) {
    std::vector<std::string> values;
    http_t* http = httpConnect2(socket_.c_str(), 0, nullptr, AF_LOCAL, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
    if (!http) return values;
    ipp_t* request = ippNewRequest(job ? IPP_OP_GET_JOB_ATTRIBUTES : IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/printers/receipt");
    if (job) ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, name);
    ipp_t* response = cupsDoRequest(http, request, "/");
    if (ipp_attribute_t* attr = ippFindAttribute(response, name, IPP_TAG_ZERO))
      for (int i = 0; i < ippGetCount(attr); i++)
        if (const char* value = ippGetString(attr, i, nullptr)) values.push_back(value);
    ippDelete(response);
    httpClose(http);
    return values;
  }
  bool HasReason(const std::string& keyword) {
    for (const std::string& reason : Attribute("printer-state-reasons"))
      if (reason == keyword) return true;
    return false;
  }
  // Waits until the queue has the reason (or has it no more); the seconds
  // that took, or -1 when it did not come within seconds.
  double WaitForReason(const std::string& keyword, bool present = true, double seconds = 10) {
    return WaitUntil([&] { return HasReason(keyword) == present; }, seconds);
  }
  std::string JobMessage(int id) {
    std::vector<std::string> message = Attribute("job-printer-state-message", id);
    return message.empty() ? "" : message[0];
  }
  // The filter's exit as the scheduler logged it.
  bool FilterExitedWithoutErrors(int id) {
    const std::string log = ReadFile(dir.path() + "/log/error_log");
    const std::string job = "[Job " + std::to_string(id) + "] ";
    for (size_t at = log.find(job); at != std::string::npos; at = log.find(job, at + 1)) {
      const std::string line = log.substr(at, log.find('\n', at) - at);
      if (line.find("rastertotarkel) exited with no errors") != std::string::npos) return true;
    }
    return false;
  }

  VirtualPrinterProcess printer;
  int files_ = 0;
};

// Paper out or the cover open before the job: the reason and the job's
// message within 5 s, nothing of the job at the printer (not even the
// drawer kick), the question asked again every 2 s, and the whole receipt
// once the printer is ready, the reason gone.
TEST_F(CupsStatus, StoppedBeforeTheJobNothingIsSentUntilThePrinterIsReady) {
  StartPrinter();
  const std::string raster = ReceiptRaster(300);
  const std::string plain = Plain(raster, "StartCD=1");
  struct Case {
    const char* stopped;
    const char* ready;
    const char* reason;
    const char* message;
  };
  const std::vector<Case> cases = {
      {R"({"paper": "out"})", R"({"paper": "ok"})", "media-empty-error", "Waiting for paper"},
      {R"({"cover": "open"})", R"({"cover": "closed"})", "cover-open-error", "Printer cover is open"},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stopped);
    printer.Put("/api/state", std::string(c.stopped));
    const auto start = Clock::now();
    const int id = Print(raster, {"StartCD=1"});
    const double shown = WaitForReason(c.reason);
    ASSERT_GE(shown, 0) << "no " << c.reason;
    EXPECT_LT(Since(start), 5);
    EXPECT_EQ(JobMessage(id), c.message);
    const std::string alerts = Cups("lpstat", {"-l", "-p", "receipt"}).out;
    EXPECT_NE(alerts.find(c.reason), std::string::npos) << alerts;
    // Asked again and again, and still nothing of the job.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(printer.Jobs().size(), size_t(number)) << "job bytes reached the printer";
    EXPECT_EQ(printer.State()["drawer"], "closed");
    EXPECT_EQ(JobState(id), IPP_JSTATE_PROCESSING);

    printer.Put("/api/state", std::string(c.ready));
    EXPECT_EQ(WaitForJobEnd(id), IPP_JSTATE_COMPLETED);
    printer.WaitForJob(++number);
    const std::string bin = ReadFile(printer.File(number, "bin"));
    const int rounds = RoundsAsked(bin);
    EXPECT_GE(rounds, 2);
    EXPECT_TRUE(bin == WithStatus(plain, rounds)) << Hex(bin.substr(0, 80));
    EXPECT_GE(WaitForReason(c.reason, false, 2), 0) << "the reason stayed";
    EXPECT_EQ(printer.State()["drawer"], "open");
    printer.Put("/api/state", R"({"drawer": "closed"})");
  }
}

// The roll runs out in the middle of a 400 mm receipt: the printer stops
// reading, the reason shows within 2 s from its blocks of automatic status
// back, and with a new roll the receipt completes, every byte of it once.
TEST_F(CupsStatus, PaperRunsOutInTheMiddleOfAReceiptWhichCompletesOnANewRoll) {
  // 200 mm of paper at 200 mm a second: out after about a second.
  StartPrinter({"--roll", "200", "--speed", "200"});
  const std::string raster = ReceiptRaster(2835);  // 400 mm at 180 dpi
  const std::string plain = Plain(raster);
  const int id = Print(raster);
  const auto start = Clock::now();
  while (printer.State()["paper"] != "out" && Since(start) < 30)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(printer.State()["paper"], "out");
  const double shown = WaitForReason("media-empty-error");
  EXPECT_GE(shown, 0);
  EXPECT_LE(shown, 2);
  EXPECT_EQ(JobMessage(id), "Waiting for paper");
  EXPECT_EQ(JobState(id), IPP_JSTATE_PROCESSING);
  const json jobs = printer.Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(jobs[0]["printing"].get<bool>());

  printer.Put("/api/state", R"({"roll_mm": 1000})");
  EXPECT_EQ(WaitForJobEnd(id), IPP_JSTATE_COMPLETED);
  const json record = printer.WaitForJob(1);
  EXPECT_TRUE(ReadFile(printer.File(1, "bin")) == WithStatus(plain)) << "not the receipt, once";
  EXPECT_NEAR(record["length_mm"].get<double>(), 400 + 13, 5);
  EXPECT_EQ(printer.Jobs().size(), 1u);
  EXPECT_GE(WaitForReason("media-empty-error", false, 2), 0);
  EXPECT_FALSE(HasReason("media-low-report"));
}

// Paper near its end and the drawer's switch are reported and the job
// prints at once; they go when a later job finds them gone.  A drawer
// that the job's own kick opens is reported from automatic status back.
TEST_F(CupsStatus, NearEndAndTheDrawerAreReportedAndTheJobPrints) {
  StartPrinter();
  const std::string raster = ReceiptRaster(100);
  struct Case {
    const char* state;
    std::string options;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {R"({"paper": "near-end"})", "", "media-low-report"},
      {R"({"drawer": "open"})", "", "tarkel-drawer-open-report"},
      {R"({"drawer": "closed"})", "EndCD=1", "tarkel-drawer-open-report"},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.state) + " " + c.options);
    printer.Put("/api/state", std::string(c.state));
    int id = Print(raster, c.options.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.options});
    EXPECT_EQ(WaitForJobEnd(id), IPP_JSTATE_COMPLETED);
    printer.WaitForJob(++number);
    EXPECT_TRUE(ReadFile(printer.File(number, "bin")) == WithStatus(Plain(raster, c.options)));
    EXPECT_TRUE(HasReason(c.reason));

    printer.Put("/api/state", R"({"paper": "ok", "drawer": "closed"})");
    id = Print(raster);
    EXPECT_EQ(WaitForJobEnd(id), IPP_JSTATE_COMPLETED);
    printer.WaitForJob(++number);
    EXPECT_FALSE(HasReason(c.reason));
  }
}

// A cancel while the job waits for paper ends it at once: the filter exits
// with status 0, the printer has had nothing but the status queries (no
// drawer kick, no buzzer), and the next job prints whole.
TEST_F(CupsStatus, ACancelWhileTheJobWaitsEndsItAtOnceWithNothingPrinted) {
  StartPrinter();
  printer.Put("/api/state", R"({"paper": "out"})");
  const std::string raster = ReceiptRaster(100);
  const int id = Print(raster, {"StartCD=1", "Beep=1"});
  ASSERT_GE(WaitForReason("media-empty-error"), 0);
  const auto start = Clock::now();
  Cups("cancel", {std::to_string(id)});
  EXPECT_EQ(WaitForJobEnd(id, 10), IPP_JSTATE_CANCELED);
  EXPECT_LT(Since(start), 3);
  for (int i = 0; i < 100 && !FilterExitedWithoutErrors(id); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(FilterExitedWithoutErrors(id));
  EXPECT_EQ(printer.Jobs(), json::array());
  EXPECT_EQ(printer.State()["drawer"], "closed");

  printer.Put("/api/state", R"({"paper": "ok"})");
  const int next = Print(raster);
  EXPECT_EQ(WaitForJobEnd(next), IPP_JSTATE_COMPLETED);
  printer.WaitForJob(1);
  EXPECT_TRUE(ReadFile(printer.File(1, "bin")) == WithStatus(Plain(raster)));
}

// A printer that answers nothing prints the job as it always has, after
// the queries, at most a second later than with the status off.
TEST_F(CupsStatus, APrinterThatAnswersNothingPrintsTheJobAsAlways) {
  StartPrinter({"--no-status"});
  const std::string raster = ReceiptRaster(300);
  const std::string plain = Plain(raster, "Beep=1");
  auto seconds = [](const json& record) {
    auto at = [](const std::string& iso) {  // 2026-12-22T10:11:12.345Z
      return std::stod(iso.substr(11, 2)) * 3600 + std::stod(iso.substr(14, 2)) * 60 + std::stod(iso.substr(17, 6));
    };
    const double seconds = at(record["end"].get<std::string>()) - at(record["start"].get<std::string>());
    return seconds < 0 ? seconds + 86400 : seconds;
  };
  int id = Print(raster, {"Beep=1", "PrinterStatus=False"});
  EXPECT_EQ(WaitForJobEnd(id), IPP_JSTATE_COMPLETED);
  const double without = seconds(printer.WaitForJob(1));
  id = Print(raster, {"Beep=1"});
  EXPECT_EQ(WaitForJobEnd(id), IPP_JSTATE_COMPLETED);
  const double asked = seconds(printer.WaitForJob(2));
  EXPECT_TRUE(ReadFile(printer.File(1, "bin")) == plain);
  EXPECT_TRUE(ReadFile(printer.File(2, "bin")) == kRealTimeQueries + plain);
  // The filter waits its second for the answers; the rest is the machine.
  EXPECT_LT(asked - without, 1.5) << asked << " s against " << without << " s";
  EXPECT_NE(ReadFile(dir.path() + "/log/error_log").find("Printer status unknown: no answer within 1 s"),
            std::string::npos);
  EXPECT_FALSE(HasReason("media-empty-error"));
}

// A job of two documents, a banner page and the receipt, goes over one
// connection: each document's filter asks and follows the printer for
// itself, and what the first left unread is no answer to the second.
TEST_F(CupsStatus, ABannerAndItsReceiptEachAskThePrinter) {
  StartPrinter();
  const std::string raster = ReceiptRaster(200);
  const int id = Print(raster, {"job-sheets=standard,none"});
  EXPECT_EQ(WaitForJobEnd(id), IPP_JSTATE_COMPLETED);
  printer.WaitForJob(1);
  const std::string bin = ReadFile(printer.File(1, "bin"));
  // The receipt as it always prints, after the banner (which names the job
  // and its time), each with the status commands around it.
  const std::string receipt = WithStatus(Plain(raster));
  ASSERT_TRUE(EndsWith(bin, receipt)) << Hex(bin.substr(0, 64));
  const std::string banner = bin.substr(0, bin.size() - receipt.size());
  EXPECT_TRUE(StartsWith(banner, kRealTimeQueries + kAutomaticStatusOn + kPrinterStart)) << Hex(banner.substr(0, 64));
  EXPECT_TRUE(EndsWith(banner, kAskAfterPrinting + kRealTimeQueries + kAutomaticStatusOff + kReset));
  EXPECT_EQ(printer.Jobs().size(), 1u);
}

// A printer that answers DLE EOT but not GS r: once it has taken the job
// and says it is ready, the filter waits 5 s for GS r's answer and then
// takes the job as printed.
TEST_F(CupsStatus, APrinterThatLeavesGsRUnansweredEndsTheJob) {
  StartPrinter({"--no-transmit-status"});
  const std::string raster = ReceiptRaster(100);
  const int id = Print(raster);
  EXPECT_EQ(WaitForJobEnd(id), IPP_JSTATE_COMPLETED);
  printer.WaitForJob(1);
  EXPECT_TRUE(ReadFile(printer.File(1, "bin")) == WithStatus(Plain(raster)));
  EXPECT_NE(ReadFile(dir.path() + "/log/error_log").find("The printer gives GS r no answer"), std::string::npos);
}

// Without a back channel (cupsfilter, a backend that says the connection
// is not bidirectional), with PrinterStatus off for the job or the queue,
// or with a PPD that has no such option, the printer gets the bytes it
// always got.
TEST_F(CupsStatus, WithoutABackChannelOrWithTheStatusOffTheBytesAreUnchanged) {
  const std::string old_ppd = SOURCE_DIR "/tests/fixtures/tr80-1.0.ppd";
  const std::string raster = ReceiptRaster(200);
  const std::string raster_file = dir.Write("plain.ras", raster);
  const std::string plain = Plain(raster, "StartCD=1");

  Result r = RunCupsfilter(dir.path(), PPD_DIR "/tr80.ppd", raster_file, {"StartCD=1"});
  EXPECT_EQ(r.status, 0) << r.Err();
  EXPECT_TRUE(r.out == plain) << "cupsfilter";

  AddQueue("capture:" + dir.path() + "/out/capture.bin", PPD_DIR "/tr80.ppd", "capture");
  const int captured = Submit(raster_file, {"StartCD=1"}, "capture");
  EXPECT_EQ(WaitForJobEnd(captured), IPP_JSTATE_COMPLETED);
  EXPECT_TRUE(ReadFile(dir.path() + "/out/capture.bin") == plain) << "capture queue";

  StartPrinter();
  int id = Print(raster, {"StartCD=1", "PrinterStatus=False"});
  EXPECT_EQ(WaitForJobEnd(id), IPP_JSTATE_COMPLETED);
  printer.WaitForJob(1);
  EXPECT_TRUE(ReadFile(printer.File(1, "bin")) == plain) << "PrinterStatus=False for the job";

  Cups("lpadmin", {"-p", "receipt", "-o", "PrinterStatus=False"});
  id = Print(raster, {"StartCD=1"});
  EXPECT_EQ(WaitForJobEnd(id), IPP_JSTATE_COMPLETED);
  printer.WaitForJob(2);
  EXPECT_TRUE(ReadFile(printer.File(2, "bin")) == plain) << "PrinterStatus=False for the queue";

  AddQueue("socket://127.0.0.1:" + std::to_string(printer.port) + "/?snmp=false", old_ppd, "receipt");
  id = Print(raster, {"StartCD=1"});
  EXPECT_EQ(WaitForJobEnd(id), IPP_JSTATE_COMPLETED);
  printer.WaitForJob(3);
  EXPECT_TRUE(ReadFile(printer.File(3, "bin")) == Plain(raster, "StartCD=1", old_ppd)) << "the first release's PPD";
}

}  // namespace
