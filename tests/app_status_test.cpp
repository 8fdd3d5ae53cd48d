// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// The printer's status in the printer application: a socket:// printer of
// the application on the virtual printer.  Paper out or the cover open
// before a job (the reason over IPP, nothing of the job at the printer,
// the whole receipt once it is ready), paper near its end, a cancel while
// the job waits, a printer that answers nothing, and an idle printer's
// state when clients ask (fresh, but asked at most once a second however
// many ask), over IPP, on the web page and on a CUPS queue made with
// -m everywhere in front of the application.  Each job's bytes at the
// printer are the filter's own for the job, after the status queries.
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <csignal>
#include <sys/wait.h>
#include <thread>

#include "expect.h"
#include "printer_app.h"
#include "private_cups.h"
#include "virtual_printer_fixture.h"
#include "wait_until.h"

using namespace harness;
using namespace expect;
using Clock = std::chrono::steady_clock;

namespace {

// What a printer that answers gets for a job: the questions, automatic
// status back on, the filter's bytes, then GS r and the questions behind
// the job, and automatic status back off.
std::string Sent(int rounds, const std::string& job) {
  return Queries(rounds) + kAutomaticStatusOn + job + kAskAfterPrinting + kRealTimeQueries + kAutomaticStatusOff;
}

// How many times the log says a thing.
int Count(const std::string& log, const std::string& what) {
  int count = 0;
  for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) count++;
  return count;
}

class AppStatus : public PrinterAppTest {
 protected:
  // Drawer kicks from 127.0.0.1 without a login: the status, not who may
  // ask, is what these tests are about.
  void SetUp() override { Start({"network-drawer=allow", "printer-status=on"}); }

  // The virtual printer with these options, and the application's printer
  // "receipt" on it.
  void StartPrinter(const std::vector<std::string>& options = {}) {
    printer.Start(options);
    ASSERT_TRUE(AddPrinter("receipt", "tarkel_tr80", "socket://127.0.0.1:" + std::to_string(printer.port)));
  }

  // A receipt of rows lines, and what the filter makes of it.
  struct Receipt {
    std::string document, bytes;
    unsigned rows;
    bool kick;
  };
  static Receipt MakeReceipt(unsigned rows, bool kick = false, int seed = 1) {
    const std::vector<PixelPage> pages = {TestPage(180, 180, rows, seed)};
    return {PwgRaster(pages), FilterBytes(pages, kick ? "StartCD=1" : ""), rows, kick};
  }
  int Send(const Receipt& receipt) {
    ipp_t* request = PwgPrintJobRequest(port, "receipt", "shop", receipt.rows);
    if (receipt.kick) ippAddString(request, IPP_TAG_JOB, IPP_TAG_KEYWORD, "cash-drawer-before", nullptr, "drawer-1");
    const Submission s = Submit(port, request, receipt.document);
    EXPECT_GT(s.job_id, 0) << s.status << " " << s.message;
    return s.job_id;
  }

  // The printer's printer-state-reasons, as a client on 127.0.0.1 asks
  // for them over IPP.
  std::vector<std::string> Reasons() {
    const std::string line = PrinterReasons("receipt");
    std::vector<std::string> reasons;
    const size_t at = line.find(" = ");
    if (at == std::string::npos) return reasons;
    std::stringstream values(line.substr(at + 3));
    for (std::string value; std::getline(values, value, ',');) reasons.push_back(value);
    return reasons;
  }
  bool HasReason(const std::string& keyword) {
    for (const std::string& reason : Reasons())
      if (reason == keyword) return true;
    return false;
  }
  // Waits until the printer has the reason (or has it no more); the
  // seconds that took, or -1 when it did not come within seconds.
  double WaitForReason(const std::string& keyword, bool present = true, double seconds = 10) {
    return WaitUntil([&] { return HasReason(keyword) == present; }, seconds, 50);
  }
  std::string JobMessage(int id) { return Jobs("receipt")[id].message; }
  // The whole log, with the part that PAPPL has rolled over into log.txt.O.
  std::string WholeLog() {
    const std::string rolled = dir.path() + "/log.txt.O";
    return (std::filesystem::exists(rolled) ? ReadFile(rolled) : "") + Log();
  }

  VirtualPrinterProcess printer;
};

// Paper out or the cover open before the job: the reason over IPP and the
// job's message within 5 s, nothing of the job at the printer (not even
// the drawer kick), the question asked again every 2 s, and the whole
// receipt once the printer is ready, the reason gone.
TEST_F(AppStatus, StoppedBeforeTheJobNothingIsSentUntilThePrinterIsReady) {
  StartPrinter();
  const Receipt receipt = MakeReceipt(300, true);
  struct Case {
    const char* stopped;
    const char* ready;
    const char* reason;
    const char* message;
  };
  const std::vector<Case> cases = {
      {R"({"paper": "out"})", R"({"paper": "ok"})", "media-empty", "Waiting for paper"},
      {R"({"cover": "open"})", R"({"cover": "closed"})", "cover-open", "Printer cover is open"},
      {R"({"paper": "out", "cover": "open"})", R"({"paper": "ok", "cover": "closed"})", "cover-open",
       "Printer cover is open"},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stopped);
    printer.Put("/api/state", c.stopped);
    const auto start = Clock::now();
    const int id = Send(receipt);
    const double shown = WaitForReason(c.reason);
    ASSERT_GE(shown, 0) << "no " << c.reason;
    EXPECT_LT(Since(start), 5);
    EXPECT_EQ(JobMessage(id), c.message);
    // Asked again and again, and still nothing of the job.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(printer.Jobs().size(), size_t(number)) << "job bytes reached the printer";
    EXPECT_EQ(printer.State()["drawer"], "closed");
    EXPECT_EQ(JobState("receipt", id), "processing");

    printer.Put("/api/state", c.ready);
    EXPECT_EQ(WaitForJob("receipt", id), "completed");
    printer.WaitForJob(++number);
    const std::string bin = ReadFile(printer.File(number, "bin"));
    const int rounds = RoundsAsked(bin);
    EXPECT_GE(rounds, 2);
    EXPECT_TRUE(bin == Sent(rounds, receipt.bytes)) << Hex(bin.substr(0, 80));
    EXPECT_GE(WaitForReason(c.reason, false, 3), 0) << "the reason stayed";
    EXPECT_EQ(printer.State()["drawer"], "open");
    printer.Put("/api/state", R"({"drawer": "closed"})");
  }
}

// With the paper out, the printer keeps an idle question's connection
// until it has paper (it holds what it has not printed), so a job's
// questions that come behind it go unanswered: the job still waits, as
// the printer said last that it cannot print, and prints whole once the
// paper is in.
TEST_F(AppStatus, AJobBehindAnIdleQuestionWithThePaperOutWaitsForThePaper) {
  StartPrinter();
  printer.Put("/api/state", R"({"paper": "out"})");
  ASSERT_GE(WaitForReason("media-empty"), 0);
  const Receipt receipt = MakeReceipt(200);
  const int id = Send(receipt);
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  EXPECT_EQ(JobState("receipt", id), "processing");
  // The virtual printer answers every poll with the paper out, the job's
  // own too.
  EXPECT_EQ(JobMessage(id), "Waiting for paper");
  EXPECT_TRUE(HasReason("media-empty"));
  EXPECT_EQ(printer.Jobs(), nlohmann::json::array()) << "job bytes reached the printer";

  printer.Put("/api/state", R"({"paper": "ok"})");
  EXPECT_EQ(WaitForJob("receipt", id), "completed");
  printer.WaitForJob(1);
  const std::string bin = ReadFile(printer.File(1, "bin"));
  const int rounds = RoundsAsked(bin);
  EXPECT_GE(rounds, 2);
  EXPECT_TRUE(bin == Sent(rounds, receipt.bytes)) << Hex(bin.substr(0, 80));
  EXPECT_FALSE(HasReason("media-empty"));
}

// Paper near its end is reported and the job prints at once, asked once;
// the reason goes when a later job finds the paper fine.
TEST_F(AppStatus, PaperNearItsEndIsReportedAndTheJobPrints) {
  StartPrinter();
  const Receipt receipt = MakeReceipt(100);
  printer.Put("/api/state", R"({"paper": "near-end"})");
  int id = Send(receipt);
  EXPECT_EQ(WaitForJob("receipt", id), "completed");
  printer.WaitForJob(1);
  EXPECT_TRUE(ReadFile(printer.File(1, "bin")) == Sent(1, receipt.bytes));
  EXPECT_TRUE(HasReason("media-low"));
  EXPECT_FALSE(HasReason("media-empty"));

  printer.Put("/api/state", R"({"paper": "ok"})");
  id = Send(receipt);
  EXPECT_EQ(WaitForJob("receipt", id), "completed");
  printer.WaitForJob(2);
  EXPECT_TRUE(ReadFile(printer.File(2, "bin")) == Sent(1, receipt.bytes));
  EXPECT_GE(WaitForReason("media-low", false, 3), 0);
}

// A cancel while the job waits for paper ends it at once: the printer has
// had nothing but the status queries (no drawer kick, no job), and the
// next job prints whole once the paper is back.
TEST_F(AppStatus, ACancelWhileTheJobWaitsEndsItAtOnceWithNothingPrinted) {
  StartPrinter();
  printer.Put("/api/state", R"({"paper": "out"})");
  const Receipt receipt = MakeReceipt(100, true);
  const int id = Send(receipt);
  ASSERT_GE(WaitForReason("media-empty"), 0);
  const auto start = Clock::now();
  const Result cancel = Ipptool(Uri("receipt", true), IppTest("Cancel-Job", R"(  ATTR integer job-id $job
  ATTR name requesting-user-name shop
  STATUS successful-ok
)"),
                                {{"job", std::to_string(id)}});
  ASSERT_EQ(cancel.status, 0) << cancel.out;
  EXPECT_EQ(WaitForJob("receipt", id, 10), "canceled");
  EXPECT_LT(Since(start), 3);
  EXPECT_EQ(printer.Jobs(), nlohmann::json::array());
  EXPECT_EQ(printer.State()["drawer"], "closed");

  printer.Put("/api/state", R"({"paper": "ok"})");
  const Receipt next = MakeReceipt(100, false, 2);
  EXPECT_EQ(WaitForJob("receipt", Send(next)), "completed");
  printer.WaitForJob(1);
  EXPECT_TRUE(ReadFile(printer.File(1, "bin")) == Sent(1, next.bytes));
}

// The roll runs out in the middle of a 400 mm receipt: the printer stops
// reading, the reason shows within 2 s from its blocks of automatic status
// back, and with a new roll the receipt completes, every byte of it once.
TEST_F(AppStatus, PaperRunsOutInTheMiddleOfAReceiptWhichCompletesOnANewRoll) {
  // 200 mm of paper at 200 mm a second: out after about a second.
  StartPrinter({"--roll", "200", "--speed", "200"});
  const Receipt receipt = MakeReceipt(2835);  // 400 mm at 180 dpi
  const int id = Send(receipt);
  ASSERT_GE(WaitUntil([&] { return printer.State()["paper"] == "out"; }, 30, 10), 0);
  const double shown = WaitForReason("media-empty");
  EXPECT_GE(shown, 0);
  EXPECT_LE(shown, 2);
  EXPECT_EQ(JobMessage(id), "Waiting for paper");
  EXPECT_EQ(JobState("receipt", id), "processing");
  const nlohmann::json jobs = printer.Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(jobs[0]["printing"].get<bool>());

  printer.Put("/api/state", R"({"roll_mm": 1000})");
  EXPECT_EQ(WaitForJob("receipt", id), "completed");
  printer.WaitForJob(1);
  EXPECT_TRUE(ReadFile(printer.File(1, "bin")) == Sent(1, receipt.bytes)) << "not the receipt, once";
  EXPECT_EQ(printer.Jobs().size(), 1u);
  EXPECT_FALSE(HasReason("media-empty"));
}

// The printer takes a receipt whole into its buffer at once and prints it
// slowly; it is killed before it has printed it, with the job's every byte
// acknowledged.  The job is not done until the printer answers the GS r
// behind it, so it is still printing when the printer dies; once the
// printer is back a receipt prints again whole, once, and a drawer kick
// ends aborted with the reason, never sent again.
TEST_F(AppStatus, AJobIsDoneOnlyOnceThePrinterSaysItPrintedIt) {
  struct Case {
    const char* name;
    bool kick;
  };
  const Case cases[] = {{"a receipt", false}, {"a drawer kick", true}};
  int seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 100 mm at 10 mm a second, the receive buffer big enough for all;
    // the same printer on the same port for each case.
    const std::vector<std::string> slow = {"--speed", "10", "--buffer", "4000000"};
    if (printer.port == 0) StartPrinter(slow);
    else printer.Start(slow);
    const Receipt receipt = MakeReceipt(700, c.kick, ++seed);
    const int id = Send(receipt);
    ASSERT_GE(WaitUntil([&] { return printer.State()["buffered"].get<long>() > 0; }, 10, 10), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_EQ(JobState("receipt", id), "processing") << "done before the printer printed it";

    kill(printer.pid, SIGKILL);
    waitpid(printer.pid, nullptr, 0);
    printer.pid = -1;
    std::filesystem::remove_all(printer.out);
    printer.Start();  // back, on the same port
    const std::string state = WaitForJob("receipt", id);
    if (c.kick) {
      EXPECT_EQ(state, "aborted");
      EXPECT_NE(JobMessage(id).find("drawer"), std::string::npos) << JobMessage(id);
      std::this_thread::sleep_for(std::chrono::seconds(1));
      EXPECT_TRUE(printer.Jobs().empty()) << "sent again";
    } else {
      EXPECT_EQ(state, "completed") << JobMessage(id);
      printer.WaitForJob(1);
      const std::string got = ReadFile(printer.File(1, "bin"));
      EXPECT_TRUE(got == Sent(RoundsAsked(got), receipt.bytes)) << "not the receipt whole, once";
      EXPECT_EQ(printer.Jobs().size(), 1u);
    }
    printer.Stop();
  }
}

// A job created without its document (Create-Job) holds up neither the
// jobs after it nor the printer: they print while it waits, the
// connection to the printer is closed once no job waits, so that another
// till printing straight to the printer gets through, and the empty job
// ends at its multiple-operation-time-out of 60 s, aborted by the system.
TEST_F(AppStatus, AJobWithoutItsDocumentHoldsUpNeitherTheOthersNorThePrinter) {
  StartPrinter();
  ipp_t* create = ippNewRequest(IPP_OP_CREATE_JOB);
  const std::string uri = "ipp://127.0.0.1:" + std::to_string(port) + "/ipp/print/receipt";
  ippAddString(create, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(create, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "shop");
  const Clock::time_point created = Clock::now();
  const int empty = Submit(port, create, "").job_id;
  ASSERT_GT(empty, 0);

  const Receipt a = MakeReceipt(300, false, 51), b = MakeReceipt(400, false, 52);
  EXPECT_EQ(WaitForJob("receipt", Send(a)), "completed");
  printer.WaitForJob(1);
  const std::string till = "another till's receipt\n";
  {
    RawConnection other(printer.port);
    ASSERT_TRUE(other.connected());
    ASSERT_TRUE(other.Send(till));
    other.EndOfData();
    EXPECT_FALSE(printer.WaitForJob(2, 5).is_null()) << "the other till waits behind the application's connection";
  }
  EXPECT_EQ(WaitForJob("receipt", Send(b)), "completed");
  printer.WaitForJob(3);
  const std::string first = ReadFile(printer.File(1, "bin")), third = ReadFile(printer.File(3, "bin"));
  EXPECT_TRUE(first == Sent(RoundsAsked(first), a.bytes));
  EXPECT_EQ(ReadFile(printer.File(2, "bin")), till);
  EXPECT_TRUE(third == Sent(RoundsAsked(third), b.bytes));

  EXPECT_EQ(JobState("receipt", empty), "pending-held");
  ASSERT_GE(WaitUntil([&] { return JobState("receipt", empty) != "pending-held"; }, 75, 200), 0);
  const double ended = std::chrono::duration<double>(Clock::now() - created).count();
  EXPECT_GE(ended, 59.5);
  EXPECT_LE(ended, 65);
  EXPECT_EQ(JobState("receipt", empty), "canceled");
  EXPECT_NE(JobAttributes("receipt", empty).find("aborted-by-system"), std::string::npos) << JobAttributes("receipt", empty);
  EXPECT_NE(JobMessage(empty).find("No document came within 60 s"), std::string::npos) << JobMessage(empty);
  EXPECT_EQ(printer.Jobs().size(), 3u);
}

// A printer that answers nothing prints the job as it always has, after
// the one question (no automatic status back), and shows no reason.
TEST_F(AppStatus, APrinterThatAnswersNothingPrintsTheJobAsAlways) {
  StartPrinter({"--no-status"});
  const Receipt receipt = MakeReceipt(200);
  const int id = Send(receipt);
  EXPECT_EQ(WaitForJob("receipt", id), "completed");
  printer.WaitForJob(1);
  EXPECT_TRUE(ReadFile(printer.File(1, "bin")) == kRealTimeQueries + receipt.bytes);
  EXPECT_EQ(Reasons(), std::vector<std::string>{"none"});
  EXPECT_NE(Log().find("The printer answered no status query"), std::string::npos);
}

// An idle printer's state is asked when a client wants it: each state's
// reason within 3 s over IPP, the words on the web page, and none once it
// is ready again; a printer switched off shows offline.
TEST_F(AppStatus, AnIdlePrintersStateIsFreshWhenAClientAsks) {
  StartPrinter();
  struct Case {
    const char* state;
    const char* reason;
    const char* words;  // on the web page
  };
  const std::vector<Case> cases = {
      {R"({"paper": "out"})", "media-empty", "Out of paper."},
      {R"({"paper": "near-end"})", "media-low", "Replace paper soon."},
      {R"({"cover": "open"})", "cover-open", "Cover open."},
      {R"({"online": false})", "offline", "Offline."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    printer.Put("/api/state", c.state);
    EXPECT_GE(WaitForReason(c.reason, true, 3), 0);
    httplib::Client web("127.0.0.1", port);
    const auto page = web.Get("/");
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find(c.words), std::string::npos) << page->body.substr(0, 2000);
    printer.Put("/api/state", R"({"paper": "ok", "cover": "closed", "online": true})");
    EXPECT_GE(WaitForReason(c.reason, false, 8), 0) << "the reason stayed";
  }
  EXPECT_EQ(Reasons(), std::vector<std::string>{"none"});
  // Questions only: no job at the printer.
  EXPECT_EQ(printer.Jobs(), nlohmann::json::array());
}

// The state line of the printer's page and the home page, as a browser
// shows it, ends the reasons with one full stop: PAPPL's words for each
// are a sentence of their own, after which it puts a comma or a stop.
TEST_F(AppStatus, TheWebPagesStateLineHasOneFullStop) {
  StartPrinter();
  printer.Put("/api/state", R"({"paper": "out", "cover": "open"})");
  ASSERT_GE(WaitForReason("media-empty", true, 3), 0);
  ASSERT_GE(WaitForReason("cover-open", true, 3), 0);
  for (const std::string& path : {std::string("/"), std::string("/receipt")}) {
    SCOPED_TRACE(path);
    const std::string page = RenderedPage(path, std::string(TEST_OUTPUT_DIR) + "/state-line.png");
    EXPECT_NE(page.find("Cover open, Out of paper.\n"), std::string::npos) << page;
    EXPECT_EQ(page.find(".."), std::string::npos) << page;
  }
}

// However many clients ask at once, the idle printer is asked at most
// once a second.
TEST_F(AppStatus, ManyClientsAskingTheIdlePrinterAskItAtMostOnceASecond) {
  StartPrinter();
  printer.Put("/api/state", R"({"paper": "out"})");
  ASSERT_GE(WaitForReason("media-empty", true, 5), 0);
  const std::string opened = "Opening device for status/maintenance.";
  const int before = Count(WholeLog(), opened);
  std::atomic<int> answers{0}, empty{0};
  std::vector<std::thread> clients;
  const auto start = Clock::now();
  for (int i = 0; i < 8; i++)
    clients.emplace_back([&] {
      while (Since(start) < 4) {
        http_t* http = httpConnect2("127.0.0.1", port, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
        if (!http) continue;
        ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
        const std::string uri = Uri("receipt");
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                     "printer-state-reasons");
        ipp_t* response = cupsDoRequest(http, request, "/ipp/print/receipt");
        if (ipp_attribute_t* reasons = ippFindAttribute(response, "printer-state-reasons", IPP_TAG_KEYWORD)) {
          answers++;
          for (int k = 0; k < ippGetCount(reasons); k++)
            if (strcmp(ippGetString(reasons, k, nullptr), "media-empty") == 0) empty++;
        }
        ippDelete(response);
        httpClose(http);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  for (std::thread& client : clients) client.join();
  const int asked = Count(WholeLog(), opened) - before;
  EXPECT_GT(answers, 50);
  EXPECT_GE(asked, 1);
  EXPECT_LE(asked, 5) << "asked " << asked << " times in 4 s";
  EXPECT_EQ(empty, answers) << "a client did not see the paper out";
}

// A CUPS queue made with -m everywhere on the application shows the
// application's reason while its job waits for paper (lpstat -l -p,
// "Alerts:"), and the job completes once the paper is back, the printer
// having got one job.
TEST_F(PrivateCups, AnEverywhereQueueShowsTheApplicationsReasons) {
  VirtualPrinterProcess printer;
  printer.Start();
  AppServer app;
  app.Start({"printer-status=on"});
  ASSERT_TRUE(app.AddPrinter("receipt", "tarkel_tr80", "socket://127.0.0.1:" + std::to_string(printer.port)));
  ASSERT_TRUE(AddEverywhereQueue(app.Uri("receipt"), "app")) << "no PPD made for the queue";
  printer.Put("/api/state", R"({"paper": "out"})");
  const int id = Submit(SOURCE_DIR "/examples/receipt.pdf", {}, "app");
  ASSERT_GT(id, 0);
  const auto start = Clock::now();
  std::string alerts;
  while (Since(start) < 30) {
    alerts = Cups("lpstat", {"-l", "-p", "app"}).out;
    if (alerts.find("media-empty") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_NE(alerts.find("media-empty"), std::string::npos) << alerts;
  EXPECT_EQ(JobState(id), IPP_JSTATE_PROCESSING);
  EXPECT_EQ(printer.Jobs(), nlohmann::json::array());

  printer.Put("/api/state", R"({"paper": "ok"})");
  EXPECT_EQ(WaitForJobEnd(id, 120), IPP_JSTATE_COMPLETED);
  const nlohmann::json record = printer.WaitForJob(1);
  ASSERT_TRUE(record.is_object());
  EXPECT_TRUE(StartsWith(ReadFile(printer.File(1, "bin")), kRealTimeQueries));
  EXPECT_EQ(printer.Jobs().size(), 1u);
  if (HasFailure()) std::cerr << app.Log();
}

}  // namespace
