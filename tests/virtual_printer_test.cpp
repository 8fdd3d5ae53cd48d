// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// tarkel-virtual-printer: the printer model fed in pieces; jobs from the
// real filter through CUPS's socket backend and from the printer
// application, kept byte for byte and drawn as receipt-preview draws them;
// the status answers of every state; the receive buffer while the paper is
// out; a roll that runs out in the middle of a receipt; malformed input;
// one connection at a time; switched off; job numbers; the API and the
// command line.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include <httplib.h>

#include "expect.h"
#include "printer_app.h"
#include "private_cups.h"
#include "receipt_printer.h"
#include "virtual_printer_fixture.h"

using namespace harness;
using namespace expect;
using nlohmann::json;

namespace {

// A printer stream from the filter for a receipt of rows raster lines:
// text-like ink in runs of 20 rows with blank rows between, the job end
// with a feed and cut.
std::string FilterReceipt(unsigned rows, const std::string& options = "") {
  Result r = RunFilter({.options = options, .ppd = PPD_DIR "/tr80.ppd", .input = WriteRaster({ReceiptPage(rows)})});
  EXPECT_EQ(r.status, 0) << r.Err();
  return r.out;
}

// A dot at the left, a feed and cut: the smallest receipt.
const std::string kDotJob = kPrinterStart + BandHeader(0, 1) + "\x80" + Repeat(0, 63) + JobEnd();

// Checks that the job's files hold the stream and the paper and events
// that receipt-preview gives for it.
void ExpectJobIs(VirtualPrinterProcess& printer, int number, const std::string& stream) {
  SCOPED_TRACE("job " + std::to_string(number));
  const json record = printer.WaitForJob(number);
  ASSERT_TRUE(record.is_object());
  const std::string bin = ReadFile(printer.File(number, "bin"));
  EXPECT_EQ(bin.size(), stream.size());
  EXPECT_TRUE(bin == stream) << "the .bin is not what was sent";
  EXPECT_EQ(record["number"], number);
  EXPECT_EQ(record["bytes"], stream.size());
  const PreviewOf preview(stream);
  EXPECT_TRUE(ReadFile(printer.File(number, "png")) == preview.png) << "the .png is not receipt-preview's";
  EXPECT_EQ(EventLines(record), preview.events);
}

// GS r for each sensor it answers for.
const std::string kTransmitQueries = Bytes({0x1D, 0x72, 1, 0x1D, 0x72, 2, 0x1D, 0x72, 49, 0x1D, 0x72, 50});

TEST(ModelInPieces, DrawsWhatTheWholeStreamDraws) {
  std::mt19937 random(21);
  std::string noise(20000, '\0');
  for (char& c : noise) c = char(random());
  struct Case {
    const char* name;
    std::string stream;
  };
  const std::vector<Case> cases = {
      {"receipt from the filter", FilterReceipt(700, "StartCD=3 Beep=1")},
      {"upside down, text, NUL runs and status queries",
       kUpsideDown + "TOTAL 12.00" + Repeat(0, 40) + kRealTimeQueries + kTransmitQueries + kAutomaticStatusOn +
           BandHeader(2, 3) + Repeat(0x5A, 192) + Bytes({0x1B, 0x28, 0x41, 2, 0, 1, 2}) + kFeedAndCut + "ABC"},
      {"an image too wide to draw, then a band",
       Bytes({0x1D, 0x76, 0x30, 0, 80, 0, 30, 0}) + Repeat(0xFF, 2400) + BandHeader(0, 1) + Repeat(0x11, 64)},
      {"cut off inside an image too wide", Bytes({0x1D, 0x76, 0x30, 0, 80, 0, 30, 0}) + Repeat(0xFF, 100)},
      {"cut off inside a band", kPrinterStart + BandHeader(0, 2) + Repeat(0x0F, 100)},
      {"cut off after DLE EOT", "A" + Bytes({0x10, 0x04})},
      {"a lone DLE at the end", "A" + Bytes({0x10})},
      {"malformed in the middle", BandHeader(0, 1) + Repeat(0x80, 64) + Bytes({0x1D, 0x56, 7}) + kDotJob},
      {"random bytes", noise},
      {"text in styles, sizes and code pages, wrapped",
       Bytes({0x1B, 0x61, 1, 0x1D, 0x21, 0x11, 0x1B, 0x45, 1}) + "CORNER BAKERY\n" +
           Bytes({0x1D, 0x21, 0, 0x1B, 0x2D, 2, 0x1D, 0x42, 1, 0x1B, 0x56, 1, 0x1B, 0x74, 19}) + "Caf\x82 \xD5\t1" +
           Bytes({0x1B, 0x24, 200, 0, 0x1B, 0x7B, 1}) + std::string(90, 'W') + "\n" + Bytes({0x1B, 0x64, 3})},
      {"barcodes, a QR code and a PDF417",
       Bytes({0x1D, 0x48, 3, 0x1D, 0x6B, 73, 12}) + "{BRET-000123" + Bytes({0x1D, 0x6B, 2}) + "400638133393" +
           Bytes({0, 0x1D, 0x28, 0x6B, 8, 0, 49, 80, 48}) + "hello" + Bytes({0x1D, 0x28, 0x6B, 3, 0, 49, 81, 48}) +
           Bytes({0x1D, 0x28, 0x6B, 8, 0, 48, 80, 48}) + "PDF417" + Bytes({0x1D, 0x28, 0x6B, 3, 0, 48, 81, 48})},
      {"column images, graphics and downloaded images",
       Bytes({0x1B, 0x2A, 33, 20, 0}) + Repeat(0x5A, 60) + "\n" +
           Bytes({0x1D, 0x28, 0x4C, 14, 0, 48, 112, 48, 1, 1, 49, 16, 0, 2, 0, 0xFF, 0xFF, 0x81, 0x81}) +
           Bytes({0x1D, 0x28, 0x4C, 2, 0, 48, 50, 0x1D, 0x2A, 1, 1}) + Repeat(0x3C, 8) + Bytes({0x1D, 0x2F, 3})},
      {"cut off inside a GS ( k", Bytes({0x1D, 0x28, 0x6B, 200, 0, 49, 80, 48}) + "short"},
  };
  for (const Case& c : cases) {
    ReceiptPrinter whole;
    whole.Play(c.stream);
    const png_file::Image paper = whole.Paper();
    for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(64), size_t(4096), size_t(0)}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + (piece ? std::to_string(piece) : "random size"));
      ReceiptPrinter pieces;
      size_t last_end = 0;
      bool in_order = true;
      pieces.OnCommand([&](const ReceiptPrinter::Command& command) {
        in_order &= command.end > last_end && command.end <= c.stream.size();
        last_end = command.end;
      });
      for (size_t at = 0; at < c.stream.size();) {
        const size_t n = std::min(c.stream.size() - at, piece ? piece : 1 + random() % 700);
        pieces.Write(std::string_view(c.stream).substr(at, n));
        at += n;
      }
      pieces.End();
      EXPECT_TRUE(in_order);
      ASSERT_EQ(pieces.events().size(), whole.events().size());
      for (size_t i = 0; i < whole.events().size(); i++) {
        EXPECT_EQ(pieces.events()[i].offset, whole.events()[i].offset) << whole.events()[i].text;
        EXPECT_EQ(pieces.events()[i].text, whole.events()[i].text);
        EXPECT_EQ(pieces.events()[i].error, whole.events()[i].error);
      }
      EXPECT_EQ(pieces.failed(), whole.failed());
      const png_file::Image drawn = pieces.Paper();
      EXPECT_EQ(drawn.height, paper.height);
      EXPECT_TRUE(drawn.grey == paper.grey) << "the paper differs";
    }
  }
}

// The virtual printer beside a private scheduler.
class CupsToVirtualPrinter : public PrivateCups {
 protected:
  VirtualPrinterProcess printer;
};

TEST_F(CupsToVirtualPrinter, JobsFromTheFilterThroughTheSocketBackend) {
  printer.Start();
  // The same jobs go to a capture queue, which keeps what CUPS sends.
  AddQueue("socket://127.0.0.1:" + std::to_string(printer.port) + "/?snmp=false", PPD_DIR "/tr80.ppd", "virtual");
  AddQueue("capture:" + dir.path() + "/out/job.bin", PPD_DIR "/tr80.ppd", "capture");
  struct Case {
    std::string file;
    std::vector<std::string> options;
  };
  // With the printer's status off the socket queue sends what the capture
  // queue keeps; the status commands have tests of their own
  // (cups_status_test.cpp).
  const std::vector<Case> cases = {{SOURCE_DIR "/examples/receipt.pdf", {"StartCD=1", "Beep=1", "PrinterStatus=False"}},
                                   {SOURCE_DIR "/examples/receipt.ps", {"MediaType=Feed", "PrinterStatus=False"}}};
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    number++;
    const int id = Submit(c.file, c.options, "virtual");
    ASSERT_GT(id, 0);
    EXPECT_EQ(WaitForJobEnd(id), IPP_JSTATE_COMPLETED);
    const int copy = Submit(c.file, c.options, "capture");
    ASSERT_GT(copy, 0);
    EXPECT_EQ(WaitForJobEnd(copy), IPP_JSTATE_COMPLETED);
    const std::string sent = ReadFile(dir.path() + "/out/job.bin");
    ASSERT_TRUE(StartsWith(sent, kPrinterStart) || StartsWith(sent, DrawerKick(1, 0) + kPrinterStart));
    ExpectJobIs(printer, number, sent);
  }
  // The drawer kick of the first job opened the drawer.
  EXPECT_EQ(printer.State()["drawer"], "open");
  const json jobs = printer.Jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0]["files"]["png"], "0001.png");
  EXPECT_FALSE(jobs[1]["printing"].get<bool>());
}

// Sends a Print-Job request with its document to the application on port
// of 127.0.0.1; the new job's id, or 0.
int PrintJob(int port, ipp_t* request, const std::string& document) {
  http_t* http = httpConnect2("127.0.0.1", port, nullptr, AF_INET, HTTP_ENCRYPTION_IF_REQUESTED, 1, 30000, nullptr);
  if (!http) return 0;
  const std::string resource = ippGetString(ippFindAttribute(request, "printer-uri", IPP_TAG_URI), 0, nullptr);
  const std::string at = resource.substr(resource.find("/ipp/"));
  int id = 0;
  if (cupsSendRequest(http, request, at.c_str(), ippLength(request) + document.size()) == HTTP_STATUS_CONTINUE) {
    cupsWriteRequestData(http, document.data(), document.size());
    ipp_t* response = cupsGetResponse(http, at.c_str());
    id = ippGetInteger(ippFindAttribute(response, "job-id", IPP_TAG_INTEGER), 0);
    if (!id) ADD_FAILURE() << at << ": " << ippErrorString(ippGetStatusCode(response)) << " " << cupsLastErrorString();
    ippDelete(response);
  }
  ippDelete(request);
  httpClose(http);
  return id;
}

TEST(VirtualPrinter, JobsFromThePrinterApplication) {
  if (!*APP_PATH) GTEST_SKIP() << "built without the printer application (TARKEL_PRINTER_APP off)";
  VirtualPrinterProcess printer;
  printer.Start();
  AppServer app;
  app.Start();
  ASSERT_TRUE(app.AddPrinter("receipt", "tarkel_tr80", "socket://127.0.0.1:" + std::to_string(printer.port)));

  // A raw ESC/POS job from this machine (its local socket) passes through
  // untouched.
  Result r = app.Ipptool(app.Uri("receipt", true), R"({
  OPERATION Print-Job
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR mimeMediaType document-format application/vnd.escpos
  FILE $filename
  STATUS successful-ok
})",
                         {}, app.dir.Write("raw.bin", kDotJob));
  ASSERT_EQ(r.status, 0) << r.out;
  ExpectJobIs(printer, 1, kDotJob);

  // A PWG raster page goes to the virtual printer and to a printer that
  // writes to a folder, which keeps what the application sends.
  std::filesystem::create_directories(app.dir.path() + "/out/copy");
  ASSERT_TRUE(app.AddPrinter("copy", "tarkel_tr80", "file://" + app.dir.path() + "/out/copy"));
  PixelPage page;
  page.width = 566;
  for (unsigned y = 0; y < 90; y++) {
    std::string line(71, '\0');
    for (size_t i = 0; i < line.size(); i++) line[i] = char((y * 7 + i * 13) % 5 == 0 ? 0xF0 : 0);
    page.lines.push_back(line);
  }
  const std::string pwg = PwgRaster({page});
  for (const char* queue : {"receipt", "copy"}) {
    const int id = PrintJob(app.port, PwgPrintJobRequest(app.port, queue, "test", 90), pwg);
    ASSERT_GT(id, 0) << queue;
    EXPECT_EQ(app.WaitForJob(queue, id), "completed") << queue;
  }
  std::string sent;
  for (const auto& entry : std::filesystem::directory_iterator(app.dir.path() + "/out/copy")) sent = ReadFile(entry.path());
  ASSERT_TRUE(StartsWith(sent, kPrinterStart)) << Hex(sent.substr(0, 40));
  ExpectJobIs(printer, 2, sent);
}

// What each state answers, on connections that bring only status queries:
// DLE EOT at once, GS r and GS a only when the printer is ready to take
// them from its buffer (the next ready state takes them, and lets the next
// connection in).
TEST(VirtualPrinter, AnswersStatusQueriesForEachState) {
  VirtualPrinterProcess printer;
  printer.Start();
  struct Case {
    const char* state;
    std::string answers;  // DLE EOT 1, 2, 3, 4; when ready GS r 1, 2, 49, 50 and GS a 15's block
  };
  const std::vector<Case> cases = {
      {R"({"paper": "ok", "cover": "closed", "drawer": "closed"})", "12 12 12 12 00 00 00 00 10 00 00 00"},
      {R"({"paper": "near-end"})", "12 12 12 1E 03 00 03 00 10 00 03 00"},
      {R"({"paper": "out"})", "1A 32 12 72"},
      {R"({"paper": "ok", "drawer": "open"})", "16 12 12 12 00 01 00 01 14 00 00 00"},
      {R"({"cover": "open", "drawer": "closed"})", "1A 16 12 12"},
      {R"({"paper": "near-end", "cover": "closed", "drawer": "open"})", "16 12 12 1E 03 01 03 01 14 00 03 00"},
      {R"({"paper": "out", "cover": "open", "drawer": "open"})", "1E 36 12 72"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    printer.Put("/api/state", c.state);
    RawConnection host(printer.port);
    ASSERT_TRUE(host.Send(kRealTimeQueries + kTransmitQueries + kAutomaticStatusOn));
    std::string answer = host.Read((c.answers.size() + 1) / 3);
    answer += host.Read(1, 0.3);  // and nothing more
    EXPECT_EQ(Hex(answer), c.answers);
  }
  // Connections with status queries only are no jobs.
  printer.Put("/api/state", R"({"paper": "ok", "cover": "closed"})");
  RawConnection last(printer.port);
  ASSERT_TRUE(last.Send(kRealTimeQueries));
  last.EndOfData();
  EXPECT_TRUE(last.WaitForClose());
  EXPECT_EQ(printer.Jobs(), json::array());
  EXPECT_TRUE(std::filesystem::is_empty(printer.out));
}

// --no-status answers nothing; --no-transmit-status all but GS r.  Either
// way the job prints.
TEST(VirtualPrinter, WithoutStatusItLeavesQueriesUnansweredAndPrints) {
  struct Case {
    const char* option;
    const char* answers;  // DLE EOT 1, 2, 3, 4 and GS a 15's block
  };
  for (const Case& c : std::vector<Case>{{"--no-status", ""}, {"--no-transmit-status", "12 12 12 12 10 00 00 00"}}) {
    SCOPED_TRACE(c.option);
    VirtualPrinterProcess printer;
    printer.Start({c.option});
    RawConnection host(printer.port);
    const std::string job = kRealTimeQueries + kTransmitQueries + kAutomaticStatusOn + kDotJob;
    ASSERT_TRUE(host.Send(job));
    std::string answer = host.Read((strlen(c.answers) + 1) / 3);
    answer += host.Read(1, 0.5);  // and nothing more
    EXPECT_EQ(Hex(answer), c.answers);
    host.EndOfData();
    EXPECT_TRUE(host.WaitForClose());
    ExpectJobIs(printer, 1, job);
  }
}

// GS a n: the block goes to the host at once when a state that n chose
// changes, and not otherwise.
TEST(VirtualPrinter, AutomaticStatusBackSendsTheChangesItWatches) {
  VirtualPrinterProcess printer;
  printer.Start();
  struct Case {
    int watched;
    const char* change;
    const char* block;  // empty for none
  };
  const std::vector<Case> cases = {
      {0x0F, R"({"paper": "near-end"})", "10 00 03 00"}, {0x0F, R"({"paper": "out"})", "18 00 0C 00"},
      {0x0F, R"({"cover": "open"})", "38 00 00 00"},     {0x0F, R"({"drawer": "open"})", "14 00 00 00"},
      {0x01, R"({"drawer": "open"})", "14 00 00 00"},    {0x01, R"({"paper": "out"})", ""},
      {0x02, R"({"cover": "open"})", "38 00 00 00"},     {0x02, R"({"paper": "out"})", "18 00 0C 00"},
      {0x02, R"({"paper": "near-end"})", ""},         {0x08, R"({"paper": "near-end"})", "10 00 03 00"},
      {0x08, R"({"drawer": "open"})", ""},            {0x04, R"({"cover": "open"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.watched) + " " + c.change);
    printer.Put("/api/state", R"({"paper": "ok", "cover": "closed", "drawer": "closed"})");
    RawConnection host(printer.port);
    ASSERT_TRUE(host.Send(Bytes({0x1D, 0x61, c.watched})));
    EXPECT_EQ(Hex(host.Read(4)), "10 00 00 00");  // the state when it takes effect
    printer.Put("/api/state", c.change);
    EXPECT_EQ(Hex(host.Read(4, std::string(c.block).empty() ? 0.3 : 5)), c.block);
  }
  // A drawer kick opens the drawer, and the host hears of it.
  printer.Put("/api/state", R"({"paper": "ok", "cover": "closed", "drawer": "closed"})");
  RawConnection host(printer.port);
  ASSERT_TRUE(host.Send(Bytes({0x1D, 0x61, 0x01}) + DrawerKick(1, 0)));
  EXPECT_EQ(Hex(host.Read(8)), "10 00 00 00 14 00 00 00");
}

// With the paper out or the cover open the printer keeps the job in its
// buffer, stops reading once the buffer is full (the host's writes block),
// and prints all of it once it is ready again.
TEST(VirtualPrinter, TheBufferHoldsAJobUntilThePrinterIsReady) {
  const std::string job = FilterReceipt(7200);
  ASSERT_GT(job.size(), 300000u);
  struct Case {
    const char* stopped;
    const char* ready;
    const char* answer;  // DLE EOT 2 while stopped
  };
  for (const Case& c : std::vector<Case>{{R"({"paper": "out"})", R"({"paper": "ok"})", "32"},
                                         {R"({"cover": "open"})", R"({"cover": "closed"})", "16"}}) {
    SCOPED_TRACE(c.stopped);
    VirtualPrinterProcess printer;
    printer.Start();
    printer.Put("/api/state", c.stopped);
    RawConnection host(printer.port, 16384);
    // Real-time queries are answered while there is room.
    ASSERT_TRUE(host.Send(Bytes({0x10, 0x04, 2})));
    EXPECT_EQ(Hex(host.Read(1)), c.answer);
    std::atomic<bool> sent{false};
    std::thread sender([&] {
      host.Send(job);
      sent = true;
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_FALSE(sent) << "the host's writes did not block";
    json jobs = printer.Jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_TRUE(jobs[0]["printing"].get<bool>());
    // The query, answered as it came, holds no room in the buffer.
    EXPECT_EQ(jobs[0]["bytes"], 3u + 4096u);
    EXPECT_EQ(printer.State()["buffered"], 4096u);
    EXPECT_FALSE(std::filesystem::exists(printer.File(1, "bin")));
    printer.Put("/api/state", c.ready);
    sender.join();
    EXPECT_TRUE(sent);
    host.EndOfData();
    EXPECT_TRUE(host.WaitForClose());
    ExpectJobIs(printer, 1, Bytes({0x10, 0x04, 2}) + job);
  }
}

// With the paper out, status polls are answered on every connection, each
// ends when the host is done, and polls on one connection never fill the
// buffer.
TEST(VirtualPrinter, WithThePaperOutEveryPollIsAnswered) {
  VirtualPrinterProcess printer;
  printer.Start();
  printer.Put("/api/state", R"({"paper": "out"})");
  for (int poll = 0; poll < 3; poll++) {
    SCOPED_TRACE(poll);
    RawConnection host(printer.port);
    ASSERT_TRUE(host.Send(kRealTimeQueries));
    EXPECT_EQ(Hex(host.Read(4)), "1A 32 12 72");
    host.EndOfData();
    EXPECT_TRUE(host.WaitForClose(5));
  }
  RawConnection host(printer.port);
  std::string polls;
  for (int i = 0; i < 2000; i++) polls += Bytes({0x10, 0x04, 4});
  ASSERT_TRUE(host.Send(polls));
  EXPECT_EQ(host.Read(2000), Repeat(0x72, 2000));
  EXPECT_EQ(printer.State()["buffered"], 0u);
  EXPECT_EQ(printer.Jobs(), json::array());
}

// A restart on the same folder reads the jobs back: the page lists them and
// serves their files.
TEST(VirtualPrinter, ARestartReadsTheHistoryBack) {
  VirtualPrinterProcess printer;
  printer.Start();
  RawConnection host(printer.port);
  ASSERT_TRUE(host.Send(kDotJob));
  host.EndOfData();
  EXPECT_TRUE(host.WaitForClose());
  ExpectJobIs(printer, 1, kDotJob);
  const json before = printer.Jobs();
  printer.Stop();
  printer.Start();
  EXPECT_EQ(printer.Jobs(), before);
  httplib::Client client("127.0.0.1", printer.web_port);
  for (const char* extension : {"png", "json", "bin"}) {
    auto res = client.Get((std::string("/jobs/0001.") + extension).c_str());
    ASSERT_TRUE(res) << extension;
    EXPECT_EQ(res->status, 200) << extension;
    EXPECT_TRUE(res->body == ReadFile(printer.File(1, extension))) << extension;
  }
}

TEST(VirtualPrinter, ARollRunsOutInTheMiddleOfAReceiptWhichCompletesOnANewRoll) {
  VirtualPrinterProcess printer;
  // 60 mm of paper, at 300 mm a second; the receipt is about 170 mm long.
  printer.Start({"--roll", "60", "--speed", "300"});
  const std::string job = Bytes({0x1D, 0x61, 0x08}) + FilterReceipt(1100);
  RawConnection host(printer.port);
  std::thread sender([&] {
    host.Send(job);
    host.EndOfData();
  });
  // The paper sensor's blocks: at the start, near the end, out.
  EXPECT_EQ(Hex(host.Read(12)), "10 00 00 00 10 00 03 00 18 00 0C 00");
  json state = printer.State();
  EXPECT_EQ(state["paper"], "out");
  EXPECT_EQ(state["roll_mm"], 0.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  json jobs = printer.Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(jobs[0]["printing"].get<bool>()) << "the receipt ended without paper";
  // A new roll of the same length: the rest of the receipt, 110 mm, runs
  // it out again; then one that does not run out.
  EXPECT_EQ(state["new_roll_mm"], 60.0);
  printer.Put("/api/state", R"({"roll_mm": 60})");
  EXPECT_EQ(Hex(host.Read(12)), "10 00 00 00 10 00 03 00 18 00 0C 00");
  printer.Put("/api/state", R"({"paper": "ok"})");
  EXPECT_EQ(Hex(host.Read(4)), "10 00 00 00");
  sender.join();
  EXPECT_TRUE(host.WaitForClose());
  ExpectJobIs(printer, 1, job);
  EXPECT_EQ(printer.State()["roll_mm"], nullptr);
}

// --speed paces the paper: a job cannot end before its paper has moved at
// that speed (a lower bound only: a busy machine makes it later).
TEST(VirtualPrinter, SpeedPacesThePaper) {
  VirtualPrinterProcess printer;
  printer.Start({"--speed", "100"});
  const std::string job = kPrinterStart + Feed(255) + Feed(255) + Feed(255) + kDotJob;  // 108 mm and more
  RawConnection host(printer.port);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(host.Send(job));
  host.EndOfData();
  EXPECT_TRUE(host.WaitForClose());
  EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.08);
  ExpectJobIs(printer, 1, job);
}

TEST(VirtualPrinter, MalformedInputIsAnErrorEventAndTheNextJobPrints) {
  VirtualPrinterProcess printer;
  printer.Start();
  std::mt19937 random(7);
  std::string noise(200000, '\0');
  for (char& c : noise) c = char(random());
  const std::string band = BandHeader(0, 1) + Repeat(0x81, 64);
  struct Case {
    const char* name;
    std::string stream;
    size_t offset;        // of the error event
    const char* message;  // in it
  };
  const std::vector<Case> cases = {
      {"unknown raster mode", band + Bytes({0x1D, 0x76, 0x30, 9, 1, 0, 1, 0, 0xFF}) + band, 75, "unknown mode 9"},
      {"unknown cut", band + Bytes({0x1D, 0x56, 7}) + kDotJob, 75, "unknown cut 7"},
      {"band cut off by the end", band + BandHeader(0, 2) + Repeat(0xFF, 70), 78, "ends after 70 of its 128"},
      {"image wider than the paper", band + Bytes({0x1D, 0x76, 0x30, 0, 65, 0, 1, 0}) + Repeat(0xFF, 65) + band, 75,
       "wider than the paper"},
      {"a byte that is no text", band + Bytes({0x1B, 0x28, 0xE9, 1, 0, 0}) + Bytes({0x1B, 0x70}), 81,
       "ESC p ends inside"},
      {"random bytes", noise, std::string::npos, ""},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& stream : {c.stream, kDotJob}) {
      RawConnection host(printer.port);
      ASSERT_TRUE(host.connected());
      host.Send(stream);
      host.EndOfData();
      EXPECT_TRUE(host.WaitForClose());
      ExpectJobIs(printer, ++number, stream);
    }
    const json bad = printer.WaitForJob(number - 1), good = printer.WaitForJob(number);
    if (c.offset != std::string::npos) {
      bool found = false;
      for (const json& event : bad["events"])
        found |= event["error"] == true && event["offset"] == c.offset &&
                 event["text"].get<std::string>().find(c.message) != std::string::npos;
      EXPECT_TRUE(found) << bad["events"].dump(1);
    }
    for (const json& event : good["events"]) EXPECT_FALSE(event["error"].get<bool>()) << event.dump();
  }
}

TEST(VirtualPrinter, OneConnectionAtATime) {
  VirtualPrinterProcess printer;
  printer.Start();
  const std::string first = FilterReceipt(200), second = kDotJob;
  RawConnection a(printer.port);
  ASSERT_TRUE(a.Send(first.substr(0, 1000)));
  RawConnection b(printer.port);
  ASSERT_TRUE(b.Send(second));
  b.EndOfData();
  // The second waits: nothing of it is read, and it is not closed.
  EXPECT_FALSE(b.WaitForClose(0.5));
  json jobs = printer.Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["bytes"], 1000u);
  ASSERT_TRUE(a.Send(first.substr(1000)));
  a.EndOfData();
  EXPECT_TRUE(a.WaitForClose());
  EXPECT_TRUE(b.WaitForClose());
  ExpectJobIs(printer, 1, first);
  ExpectJobIs(printer, 2, second);
}

TEST(VirtualPrinter, SwitchedOffItRefusesConnectionsAndDropsTheJob) {
  VirtualPrinterProcess printer;
  printer.Start();
  RawConnection host(printer.port);
  ASSERT_TRUE(host.Send(kDotJob.substr(0, 20)));
  for (int i = 0; i < 500 && printer.Jobs().empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  json state = printer.Put("/api/state", R"({"online": false})");
  EXPECT_EQ(state["online"], false);
  EXPECT_EQ(state["text"], "switched off");
  EXPECT_TRUE(host.WaitForClose(5));
  // The job keeps what it brought.
  ExpectJobIs(printer, 1, kDotJob.substr(0, 20));
  EXPECT_FALSE(RawConnection(printer.port).connected());
  printer.Put("/api/state", R"({"online": true})");
  RawConnection again(printer.port);
  ASSERT_TRUE(again.connected());
  again.Send(kDotJob);
  again.EndOfData();
  EXPECT_TRUE(again.WaitForClose());
  ExpectJobIs(printer, 2, kDotJob);
}

TEST(VirtualPrinter, NumbersGoOnAfterTheHighestAndNeverOverwrite) {
  VirtualPrinterProcess printer;
  printer.out = printer.dir.path() + "/jobs";
  std::filesystem::create_directories(printer.out);
  const std::vector<std::string> theirs = {"0041.png", "notes.txt", "123.bin", "0007.json", "0099.txt"};
  for (const std::string& name : theirs) printer.dir.Write("jobs/" + name, "keep " + name);
  auto print = [&] {
    RawConnection host(printer.port);
    host.Send(kDotJob);
    host.EndOfData();
    EXPECT_TRUE(host.WaitForClose());
  };
  printer.Start();
  print();
  ExpectJobIs(printer, 42, kDotJob);
  // A job file that appears meanwhile keeps its number.
  printer.dir.Write("jobs/0043.json", "keep 0043.json");
  print();
  ExpectJobIs(printer, 44, kDotJob);
  printer.Stop();
  printer.Start();
  print();
  ExpectJobIs(printer, 45, kDotJob);
  for (const std::string& name : theirs) EXPECT_EQ(ReadFile(printer.out + "/" + name), "keep " + name);
  EXPECT_EQ(ReadFile(printer.out + "/0043.json"), "keep 0043.json");
  EXPECT_FALSE(std::filesystem::exists(printer.File(43, "bin")));
}

TEST(VirtualPrinter, TheApiRefusesWhatItDoesNotKnowAndChangesNothing) {
  VirtualPrinterProcess printer;
  printer.Start();
  const json before = printer.State();
  for (const char* body : {R"({"paper": "empty"})", R"({"cover": true})", R"({"online": "no"})",
                           R"({"colour": "red"})", "not json", "[1]", R"({"paper": "out", "cover": "ajar"})",
                           R"({"roll_mm": -5})"}) {
    int status = 0;
    const json reply = printer.Put("/api/state", body, &status);
    EXPECT_EQ(status, 400) << body;
    EXPECT_TRUE(reply.contains("error")) << body;
  }
  EXPECT_EQ(printer.State(), before);
  httplib::Client client("127.0.0.1", printer.web_port);
  for (const char* path : {"/jobs/0001.png", "/jobs/../jobs/0001.png", "/jobs/notes.txt", "/api/nothing"}) {
    auto res = client.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
  }
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<title>Tarkel virtual printer</title>"), std::string::npos);
}

TEST(VirtualPrinter, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;  // on standard output for --help, else on standard error
  };
  const int busy_port = FreePort();
  const int busy = ListenOnLoopback(busy_port);
  const std::vector<Case> cases = {
      {{"--help"}, 0, "Usage: tarkel-virtual-printer"},
      {{"--paper", "empty"}, 2, "--paper is ok, near-end or out"},
      {{"--cover", "ajar"}, 2, "--cover is closed or open"},
      {{"--listen", "9100"}, 2, "--listen takes HOST:PORT"},
      {{"--roll", "0"}, 2, "--roll takes a number"},
      {{"--buffer", "big"}, 2, "--buffer takes a number"},
      {{"--frobnicate"}, 2, "Usage: tarkel-virtual-printer"},
      {{"--listen", "127.0.0.1:" + std::to_string(busy_port)}, 1, "cannot listen on 127.0.0.1"},
  };
  for (const Case& c : cases) {
    Result r = RunFilter({.args = c.args, .program = VirtualPrinterPath()});
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_NE((c.status ? r.Err() : r.out).find(c.says), std::string::npos) << c.args[0] << ": " << r.out << r.Err();
  }
  close(busy);
}

}  // namespace
