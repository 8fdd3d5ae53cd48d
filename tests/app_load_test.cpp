// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// The printer application under load: several clients sending pictures and
// raster at once to one printer, and raster jobs sent while the printer is
// busy.  Every job prints once, whole, apart from the others and in the
// order it came; the stand-in printer's bytes are compared with the
// filters' for each receipt.
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "png_file.h"
#include "printer_app.h"

using namespace harness;

namespace {

// A picture of its own for each number, so that no two receipts are alike.
std::string Picture(const std::string& dir, int number) {
  png_file::Image logo(200 + 8 * number, 40 + number);
  logo.dpi = 180;
  for (int y = 0; y < logo.height; y++)
    for (int x = 0; x < logo.width; x++) logo.Set(x, y, (x * (number + 3) + y * 7) % 11 < 4);
  const std::string path = dir + "/picture-" + std::to_string(number) + ".png";
  png_file::Write(path, logo);
  return ReadFile(path);
}

// A document for the load: its format, its bytes, the request that sends
// it and what the printer must get for it.
struct Document {
  std::string format, bytes, receipt;
  unsigned rows = 0;  // raster only
};

class AppLoad : public PrinterAppTest {
 protected:
  void AddSocketPrinter(int device_port) {
    ASSERT_TRUE(AddPrinter("load", "tarkel_tr80", "socket://127.0.0.1:" + std::to_string(device_port)));
  }
  Document Raster(int number, unsigned rows) {
    const std::vector<PixelPage> pages = {TestPage(180, 180, rows, number)};
    return {"image/pwg-raster", PwgRaster(pages), FilterBytes(pages), rows};
  }
  Document Png(const std::string& serverbin, int number) {
    const std::string png = Picture(dir.path(), number);
    return {"image/png", png, PictureBytes(serverbin, png)};
  }
  Submission Send(const Document& document, const std::string& user) {
    ipp_t* request = document.format == "image/pwg-raster" ? PwgPrintJobRequest(port, "load", user, document.rows)
                                                           : PrintJobRequest(port, "load", user, document.format);
    return Submit(port, request, document.bytes);
  }
};

// Four clients send ten jobs each, pictures and raster by turns, all at
// the same time: 40 receipts, each once and whole, none mixed with
// another, each client's in the order it sent them, every job completed
// with one impression.
TEST_F(AppLoad, SeveralClientsAtOnceGetEveryReceiptOnceWholeAndInOrder) {
  constexpr int kClients = 4, kJobs = 10;
  TempDir serverbin;
  ASSERT_EQ(MakeServerBin(serverbin.path()).status, 0);
  const int device_port = FreePort();
  SocketPrinter printer(device_port, 65536, 0);
  AddSocketPrinter(device_port);
  std::vector<Document> documents;
  for (int i = 0; i < kClients * kJobs; i++)
    documents.push_back(i % 2 ? Raster(i, 150 + unsigned(i)) : Png(serverbin.path(), i));

  std::mutex mutex;
  std::map<int, int> document_of;             // job id -> document
  std::vector<std::vector<int>> sent(kClients);  // each client's documents, in the order it sent them
  std::vector<std::string> refusals;
  std::vector<std::thread> clients;
  for (int client = 0; client < kClients; client++)
    clients.emplace_back([&, client] {
      for (int k = 0; k < kJobs; k++) {
        const int number = client * kJobs + k;
        const Submission s = Send(documents[size_t(number)], "client-" + std::to_string(client));
        std::lock_guard<std::mutex> lock(mutex);
        if (s.job_id > 0) {
          document_of[s.job_id] = number;
          sent[size_t(client)].push_back(number);
        } else {
          refusals.push_back(std::to_string(number) + ": " + s.status + " " + s.message);
        }
      }
    });
  for (std::thread& client : clients) client.join();
  EXPECT_TRUE(refusals.empty()) << refusals.size() << " refused, the first " << refusals.front();

  std::vector<int> ids;
  for (const auto& [id, number] : document_of) ids.push_back(id);
  const std::map<int, JobInfo> jobs = WaitForJobs("load", ids, 60);
  for (int id : ids) {
    const JobInfo& job = jobs.at(id);
    EXPECT_EQ(job.state, "completed") << "job " << id << ": " << job.message;
    EXPECT_EQ(job.impressions_completed, 1) << "job " << id;
  }
  std::vector<std::string> receipts;
  for (const Document& document : documents) receipts.push_back(document.receipt);
  const std::string stream = printer.Received();
  const std::vector<int> order = SplitReceipts(stream, receipts);
  ASSERT_FALSE(order.empty());
  EXPECT_NE(order.back(), -1) << "receipt " << order.size() << " is cut short or mixed with another";
  std::map<int, int> times;
  for (int number : order) times[number]++;
  for (int number = 0; number < kClients * kJobs; number++) EXPECT_EQ(times[number], 1) << "document " << number;
  // Each client sent a job only once the one before was taken, so its
  // receipts come in the order it sent them.
  for (int client = 0; client < kClients; client++) {
    std::vector<int> printed;
    for (int number : order)
      if (number / kJobs == client) printed.push_back(number);
    EXPECT_EQ(printed, sent[size_t(client)]) << "client " << client;
  }
}

// Raster jobs sent while the printer is busy are taken, not refused with
// server-error-busy, and print in the order they came once the printer
// reads again.
TEST_F(AppLoad, RasterJobsSentWhileThePrinterIsBusyAreTakenAndPrintInOrder) {
  const int device_port = FreePort();
  // A printer that has stopped reading, with little room in its buffer.
  SocketPrinter printer(device_port, 4096, 0, 8192);
  printer.Stall(true);
  AddSocketPrinter(device_port);
  std::vector<Document> documents = {Raster(0, 20000)};
  for (int i = 1; i <= 5; i++) documents.push_back(Raster(i, 200 + unsigned(i)));
  std::vector<int> ids;
  for (size_t i = 0; i < documents.size(); i++) {
    const Submission s = Send(documents[i], "client-" + std::to_string(i));
    EXPECT_GT(s.job_id, 0) << "document " << i << ": " << s.status << " " << s.message;
    ids.push_back(s.job_id);
    if (i == 0)  // the first is on its way to the printer before the others come
      for (int tries = 0; tries < 200 && JobState("load", s.job_id) != "processing"; tries++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::map<int, JobInfo> waiting = Jobs("load");
  for (size_t i = 1; i < ids.size(); i++)
    EXPECT_TRUE(waiting.count(ids[i]) && waiting.at(ids[i]).state != "aborted") << "job " << ids[i];
  printer.Stall(false);
  const std::map<int, JobInfo> jobs = WaitForJobs("load", ids, 60);
  for (int id : ids) EXPECT_EQ(jobs.count(id) ? jobs.at(id).state : "", "completed") << "job " << id;
  std::vector<std::string> receipts;
  for (const Document& document : documents) receipts.push_back(document.receipt);
  EXPECT_EQ(SplitReceipts(printer.Received(), receipts), (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// Clients that ask for the jobs' states all the time while receipts
// print, each page's progress changing the job's message: the server
// stays up, every answer is whole and every receipt prints.
TEST_F(AppLoad, ClientsAskingForTheJobsWhileTheyPrintNeverBringTheServerDown) {
  const int device_port = FreePort();
  SocketPrinter printer(device_port, 65536, 0);
  AddSocketPrinter(device_port);
  std::vector<Document> documents;
  for (int i = 0; i < 3; i++) documents.push_back(Raster(i, 12000));
  std::vector<int> ids;
  for (const Document& document : documents) {
    const Submission s = Send(document, "shop");
    ASSERT_GT(s.job_id, 0) << s.status << " " << s.message;
    ids.push_back(s.job_id);
  }
  std::atomic<bool> done = false;
  std::atomic<int> asked = 0, unanswered = 0;
  std::vector<std::thread> clients;
  for (int client = 0; client < 4; client++)
    clients.emplace_back([&, client] {
      const std::string socket = LocalSocket();
      while (!done) {
        // Get-Jobs and Get-Job-Attributes by turns, with the message.
        ipp_t* request = ippNewRequest(client % 2 ? IPP_OP_GET_JOBS : IPP_OP_GET_JOB_ATTRIBUTES);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/ipp/print/load");
        if (client % 2 == 0) ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", ids[size_t(client / 2)]);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "job-state-message");
        http_t* http = httpConnect2(socket.c_str(), 0, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1, 10000, nullptr);
        ipp_t* response = http ? cupsDoRequest(http, request, "/ipp/print/load") : (ippDelete(request), nullptr);
        if (!response || ippGetStatusCode(response) > IPP_STATUS_OK_CONFLICTING) unanswered++;
        asked++;
        ippDelete(response);
        if (http) httpClose(http);
      }
    });
  const std::map<int, JobInfo> jobs = WaitForJobs("load", ids, 60);
  done = true;
  for (std::thread& client : clients) client.join();
  EXPECT_TRUE(Running()) << "the server ended";
  EXPECT_EQ(unanswered, 0) << "of " << asked;
  for (int id : ids) EXPECT_EQ(jobs.count(id) ? jobs.at(id).state : "", "completed") << "job " << id;
  std::vector<std::string> receipts;
  for (const Document& document : documents) receipts.push_back(document.receipt);
  EXPECT_EQ(SplitReceipts(printer.Received(), receipts), (std::vector<int>{0, 1, 2}));
}

}  // namespace
