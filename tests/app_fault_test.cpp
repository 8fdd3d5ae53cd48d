// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// The printer application when things go wrong: a printer that drops the
// connection in the middle of a job, one switched off and on while idle or
// while printing, the server killed and started again on the same state,
// and the server stopped with jobs in every state.  Each case asserts what
// the stand-in printer received, byte for byte, and how the jobs ended.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "printer_app.h"

using namespace harness;

namespace {

// A receipt the application sends: its request's settings and the bytes
// the printer must get for it.
struct Receipt {
  std::string document, bytes;
  unsigned rows;
  bool kick;  // opens drawer 1 before printing
};

Receipt MakeReceipt(int seed, unsigned rows, bool kick = false) {
  const std::vector<PixelPage> pages = {TestPage(180, 180, rows, seed)};
  return {PwgRaster(pages), FilterBytes(pages, kick ? "StartCD=1" : ""), rows, kick};
}

// The values of an attribute in ipptool's report of a response (after the
// request it shows), one for each time the attribute comes ("job-uuid
// (uri) = " and so on).
std::vector<std::string> Values(const std::string& report, const std::string& key) {
  std::vector<std::string> values;
  const size_t response = report.find("RECEIVED:");
  if (response == std::string::npos) return values;
  for (size_t at = report.find(key, response); at != std::string::npos; at = report.find(key, at + 1))
    values.push_back(report.substr(at + key.size(), report.find('\n', at) - at - key.size()));
  return values;
}

// Whether the saved state (PAPPL's file) holds the printer's job.
bool SavedJob(const std::string& state, const std::string& printer, int id) {
  std::istringstream lines(ReadFile(state));
  bool in_printer = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("<Printer ", 0) == 0) in_printer = line.find(" name=\"" + printer + "\"") != std::string::npos;
    else if (in_printer && line.rfind("Job ", 0) == 0 &&
             line.find(" id=\"" + std::to_string(id) + "\"") != std::string::npos)
      return true;
  }
  return false;
}

class AppFault : public PrinterAppTest {
 protected:
  // Drawer kicks from 127.0.0.1 without a login: the faults, not who may
  // ask, are what these tests are about.
  void SetUp() override { Start({"network-drawer=allow"}); }
  void Restart() {
    Start({"network-drawer=allow"});
  }
  std::string AddSocketPrinter(int device_port) {
    const std::string name = "p" + std::to_string(device_port);
    EXPECT_TRUE(AddPrinter(name, "tarkel_tr80", "socket://127.0.0.1:" + std::to_string(device_port)));
    return name;
  }
  int Send(const std::string& printer, const Receipt& receipt, const std::string& hold = "") {
    ipp_t* request = PwgPrintJobRequest(port, printer, "shop", receipt.rows);
    if (receipt.kick) ippAddString(request, IPP_TAG_JOB, IPP_TAG_KEYWORD, "cash-drawer-before", nullptr, "drawer-1");
    if (!hold.empty()) ippAddString(request, IPP_TAG_JOB, IPP_TAG_KEYWORD, "job-hold-until", nullptr, hold.c_str());
    const Submission s = Submit(port, request, receipt.document);
    EXPECT_GT(s.job_id, 0) << s.status << " " << s.message;
    return s.job_id;
  }
  // The printer, off until now, is switched on: the job completes and the
  // printer gets its receipt once, whole.
  void PrintsOnceWhenOn(SocketPrinter& printer, const std::string& name, int id, const Receipt& receipt) {
    printer.SwitchOn();
    EXPECT_EQ(WaitForJobs(name, {id}).at(id).state, "completed");
    ASSERT_TRUE(printer.WaitFor([&](const std::string& got) { return got.size() >= receipt.bytes.size(); }));
    EXPECT_EQ(SplitReceipts(printer.Received(), {receipt.bytes}), std::vector<int>{0});
  }
  // Waits until the job shows the state, at most seconds.
  bool WaitForState(const std::string& printer, int job, const std::string& state, double seconds = 20) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (JobState(printer, job) != state)
      if (std::chrono::steady_clock::now() > end) return false;
      else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return true;
  }
};

// A printer that takes 195 KB of a 1.28 MB receipt and then stops reading
// has not printed it: the job goes on.  When the connection is then lost
// (reset at once, or the printer switched off for a while and on again),
// a receipt is printed again whole on a new connection once the printer is
// back, and shows offline while it is away; a receipt that opens the
// drawer is not sent again, as the drawer may have opened already: it ends
// aborted with the reason.
TEST_F(AppFault, AConnectionLostInAJobPrintsTheReceiptAgainWholeButNeverKicksTheDrawerTwice) {
  struct Case {
    const char* name;
    bool kick, away;
  };
  const Case cases[] = {
      {"receipt, connection reset", false, false},
      {"receipt, printer off for a while", false, true},
      {"drawer kick, connection reset", true, false},
      {"drawer kick, printer off for a while", true, true},
  };
  int seed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int device_port = FreePort();
    SocketPrinter printer(device_port, 4096, 0, 16384);
    const std::string name = AddSocketPrinter(device_port);
    const Receipt receipt = MakeReceipt(++seed, 30000, c.kick);
    ASSERT_GT(receipt.bytes.size(), 1200000u);
    printer.StallAt(195000);
    const int id = Send(name, receipt);
    ASSERT_TRUE(printer.WaitFor([](const std::string& got) { return got.size() >= 195000; }));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(JobState(name, id), "processing") << "reported done before the printer took every byte";
    if (c.away) {
      printer.SwitchOff();
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      if (!c.kick) {
        EXPECT_NE(PrinterReasons(name).find("offline"), std::string::npos) << PrinterReasons(name);
        EXPECT_EQ(JobState(name, id), "processing");
      }
      printer.SwitchOn();
    } else {
      printer.DropAt(printer.Received().size());
    }
    printer.Stall(false);
    const JobInfo job = WaitForJobs(name, {id})[id];
    const std::vector<std::string> connections = printer.Connections();
    ASSERT_FALSE(connections.empty());
    EXPECT_EQ(connections[0], receipt.bytes.substr(0, connections[0].size())) << "the first connection";
    if (c.kick) {
      EXPECT_EQ(job.state, "aborted");
      EXPECT_NE(job.message.find("drawer"), std::string::npos) << job.message;
      EXPECT_NE(job.message.find("Connection reset by peer"), std::string::npos) << job.message;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      EXPECT_EQ(printer.Received(), connections[0]) << "sent again";
    } else {
      EXPECT_EQ(job.state, "completed") << job.message;
      ASSERT_GE(connections.size(), 2u);
      EXPECT_TRUE(connections.back() == receipt.bytes) << "not printed again whole: " << connections.back().size()
                                                       << " of " << receipt.bytes.size() << " bytes";
    }
  }
}

// A printer switched off and on while the application holds its
// connection open between jobs (a job waits for its document): the next
// jobs print whole on a new connection, and while the printer is off a
// job waits for it with the printer offline.
TEST_F(AppFault, APrinterRestartedWhileIdleTakesTheNextJobsWhole) {
  for (bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "the old connection reset" : "the old connection closed in order");
    const int device_port = FreePort();
    SocketPrinter printer(device_port, 65536, 0);
    const std::string name = AddSocketPrinter(device_port);
    // Create-Job without its document yet: PAPPL keeps the printer's
    // connection open while a job is active.
    ipp_t* create = ippNewRequest(IPP_OP_CREATE_JOB);
    const std::string uri = "ipp://127.0.0.1:" + std::to_string(port) + "/ipp/print/" + name;
    ippAddString(create, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    ippAddString(create, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "shop");
    EXPECT_GT(Submit(port, create, "").job_id, 0);

    const Receipt a = MakeReceipt(1, 300), b = MakeReceipt(2, 400), c = MakeReceipt(3, 500);
    const int first = Send(name, a);
    EXPECT_EQ(WaitForJobs(name, {first})[first].state, "completed");
    ASSERT_TRUE(printer.WaitFor([&](const std::string& got) { return got.size() >= a.bytes.size(); }));
    printer.SwitchOff(reset);
    const int second = Send(name, b);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_NE(PrinterReasons(name).find("offline"), std::string::npos) << PrinterReasons(name);
    const std::string waiting = JobState(name, second);
    EXPECT_TRUE(waiting == "pending" || waiting == "processing") << waiting;
    printer.SwitchOn();
    const int third = Send(name, c);
    const std::map<int, JobInfo> jobs = WaitForJobs(name, {second, third});
    EXPECT_EQ(jobs.at(second).state, "completed") << jobs.at(second).message;
    EXPECT_EQ(jobs.at(third).state, "completed") << jobs.at(third).message;
    EXPECT_EQ(PrinterReasons(name).find("offline"), std::string::npos) << PrinterReasons(name);
    ASSERT_TRUE(printer.WaitFor([&](const std::string& got) { return got.size() >= (a.bytes + b.bytes + c.bytes).size(); }));
    EXPECT_EQ(SplitReceipts(printer.Received(), {a.bytes, b.bytes, c.bytes}), (std::vector<int>{0, 1, 2}));
  }
}

// The server killed while jobs wait for the printer or while one is cut
// short, and started again on the same state: the jobs that waited print
// at once and in order; a receipt cut short prints again whole; one that
// opens the drawer ends aborted with the reason, never sent again.
TEST_F(AppFault, AfterACrashWaitingJobsPrintAtOnceAndACutShortJobEndsByThePolicy) {
  struct Case {
    const char* name;
    bool off;         // the printer is off when the server is killed
    bool first_kick;  // the first job opens the drawer
  };
  const Case cases[] = {
      {"jobs waiting for a printer that is off", true, false},
      {"a receipt cut short", false, false},
      {"a drawer kick cut short", false, true},
  };
  int seed = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int device_port = FreePort();
    SocketPrinter printer(device_port, 4096, 0, 16384);
    const std::string name = AddSocketPrinter(device_port);
    const Receipt first = MakeReceipt(++seed, 20000, c.first_kick), second = MakeReceipt(++seed, 300),
                  third = MakeReceipt(++seed, 350);
    if (c.off) printer.SwitchOff();
    else printer.Stall(true);
    const int one = Send(name, first);
    ASSERT_TRUE(WaitForState(name, one, "processing"));
    const int two = Send(name, second), three = Send(name, third);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Kill();
    // Whatever the old connection still held is lost with it.
    printer.SwitchOff();
    printer.SwitchOn();
    printer.Stall(false);
    const size_t before = printer.Received().size();
    Restart();
    const std::map<int, JobInfo> jobs = WaitForJobs(name, {one, two, three});
    const std::string after = printer.Received().substr(before);
    EXPECT_EQ(jobs.at(two).state, "completed") << jobs.at(two).message;
    EXPECT_EQ(jobs.at(three).state, "completed") << jobs.at(three).message;
    if (c.first_kick) {
      EXPECT_EQ(jobs.at(one).state, "aborted");
      EXPECT_NE(jobs.at(one).message.find("drawer"), std::string::npos) << jobs.at(one).message;
      EXPECT_EQ(SplitReceipts(after, {first.bytes, second.bytes, third.bytes}), (std::vector<int>{1, 2}));
    } else {
      EXPECT_EQ(jobs.at(one).state, "completed") << jobs.at(one).message;
      EXPECT_EQ(SplitReceipts(after, {first.bytes, second.bytes, third.bytes}), (std::vector<int>{0, 1, 2}));
    }
    Stop();
    Restart();
  }
}

// SIGTERM ends the server within a few seconds whatever its jobs are
// doing: one printing to a printer that has stopped reading, one waiting
// for a printer that is off, one queued, one held by its client.  Started
// again, the queued jobs print, the one cut short prints again whole and
// the held one stays held.
TEST_F(AppFault, SigtermStopsTheServerWithinSecondsWhateverTheJobs) {
  for (bool off : {false, true}) {
    SCOPED_TRACE(off ? "the printer off" : "the printer not reading");
    const int device_port = FreePort();
    SocketPrinter printer(device_port, 4096, 0, 8192);
    const std::string name = AddSocketPrinter(device_port);
    if (off) printer.SwitchOff();
    else printer.Stall(true);
    const Receipt first = MakeReceipt(off ? 21 : 31, 20000), second = MakeReceipt(off ? 22 : 32, 300),
                  held = MakeReceipt(off ? 23 : 33, 320);
    const int one = Send(name, first);
    ASSERT_TRUE(WaitForState(name, one, "processing"));
    const int two = Send(name, second), three = Send(name, held, "indefinite");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double took = Stop(30);
    EXPECT_LT(took, 5) << "seconds to stop";
    printer.SwitchOff();
    printer.SwitchOn();
    printer.Stall(false);
    const size_t before = printer.Received().size();
    Restart();
    const std::map<int, JobInfo> jobs = WaitForJobs(name, {one, two});
    EXPECT_EQ(jobs.at(one).state, "completed") << jobs.at(one).message;
    EXPECT_EQ(jobs.at(two).state, "completed") << jobs.at(two).message;
    EXPECT_EQ(Jobs(name)[three].state, "pending-held");
    EXPECT_EQ(SplitReceipts(printer.Received().substr(before), {first.bytes, second.bytes}), (std::vector<int>{0, 1}));
    Stop();
    Restart();
  }
}

// The server killed at random moments while three clients send receipts,
// and started again each time on the same state: every job that a client
// was told is taken (its Print-Job answered successful-ok) has an id of
// its own, prints (or ends with its reason) after the restarts, and once
// all have ended the spool folder holds no file of theirs.  A receipt on
// its way to the printer when the server died prints again whole, so a
// receipt may be printed twice for each kill, never more.
TEST_F(AppFault, KilledAtRandomUnderLoadEveryTakenJobPrintsWithAnIdOfItsOwn) {
  const int device_port = FreePort();
  SocketPrinter printer(device_port, 65536, 0);
  const std::string name = AddSocketPrinter(device_port);
  std::vector<Receipt> receipts;
  for (int seed = 0; seed < 24; seed++) receipts.push_back(MakeReceipt(100 + seed, 60 + seed));
  std::mutex taken_mutex;
  std::vector<std::pair<int, int>> taken;  // job id, receipt
  std::atomic<int> server_port{port};
  std::atomic<bool> done{false};
  // The clients stop submitting once this many jobs are taken, so that the
  // queue left behind prints within the wait below however slow the build
  // (the sanitizers') prints them; the kills go on meanwhile.
  constexpr size_t kMostJobs = 800;
  auto client = [&](int first) {
    for (int n = first; !done; n += 3) {
      {
        std::unique_lock<std::mutex> lock(taken_mutex);
        if (taken.size() >= kMostJobs) {
          lock.unlock();
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          continue;
        }
      }
      const Receipt& receipt = receipts[size_t(n) % receipts.size()];
      const int at = server_port;
      const Submission s = Submit(at, PwgPrintJobRequest(at, name, "shop", receipt.rows), receipt.document);
      if (s.job_id > 0) {
        std::lock_guard<std::mutex> lock(taken_mutex);
        taken.push_back({s.job_id, int(size_t(n) % receipts.size())});
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  };
  std::vector<std::thread> clients;
  for (int c = 0; c < 3; c++) clients.emplace_back(client, c);
  std::mt19937 random(7);
  const int kills = 6;
  for (int k = 0; k < kills; k++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + random() % 500));
    Kill();
    Restart();
    server_port = port;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  done = true;
  for (std::thread& c : clients) c.join();

  std::vector<int> ids;
  for (const auto& [id, receipt] : taken) ids.push_back(id);
  ASSERT_GT(ids.size(), 20u);
  std::set<int> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), ids.size()) << "an id given to two jobs";
  const std::map<int, JobInfo> jobs = WaitForJobs(name, ids, 240);
  std::map<int, int> expected;  // whole receipts the printer must have, by receipt
  for (const auto& [id, receipt] : taken) {
    const auto job = jobs.find(id);
    ASSERT_NE(job, jobs.end()) << "job " << id << " lost";
    if (job->second.state == "completed") expected[receipt]++;
    else EXPECT_FALSE(job->second.message.empty()) << "job " << id << " ended " << job->second.state << " saying nothing";
  }
  ASSERT_TRUE(printer.WaitFor([&](const std::string& got) {
    size_t whole = 0;
    for (const auto& [receipt, count] : expected) whole += count * receipts[size_t(receipt)].bytes.size();
    return got.size() >= whole;
  }, 60));
  const std::string got = printer.Received();
  for (const auto& [receipt, count] : expected) {
    const std::string& bytes = receipts[size_t(receipt)].bytes;
    int printed = 0;
    for (size_t at = got.find(bytes); at != std::string::npos; at = got.find(bytes, at + bytes.size())) printed++;
    EXPECT_GE(printed, count) << "receipt " << receipt;
    EXPECT_LE(printed, count + kills) << "receipt " << receipt;
  }
  // A job's attributes go with the save after its end, within seconds.
  std::vector<std::string> left;
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
    left.clear();
    for (const auto& entry : std::filesystem::directory_iterator(dir.path() + "/spool"))
      left.push_back(entry.path().filename().string());
    if (left.empty()) break;
  }
  EXPECT_TRUE(left.empty()) << testing::PrintToString(left);
}

// The jobs that wait for a printer that is off (one trying to reach it,
// others queued behind it, one its client holds) load after a restart as
// they were saved, after SIGTERM and after SIGKILL alike, restart after
// restart: one job-id, job-uri and job-uuid each, the same UUID and
// date-time-at-creation, a time-at-creation before the printer's up-time;
// Get-Jobs shows each job once.  Once the printer is on, each prints once,
// whole, and the held one stays held (after a SIGKILL, the job on its way
// to the printer may have been lost with the crash instead).
TEST_F(AppFault, RestartsLoadEachWaitingJobAsItWasSaved) {
  struct Saved {
    std::string uuid, created;
  };
  for (bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "SIGKILL" : "SIGTERM");
    const int device_port = FreePort();
    SocketPrinter printer(device_port, 65536, 0);
    const std::string name = AddSocketPrinter(device_port);
    printer.SwitchOff();
    const std::string state = state_dir + "/tarkel-printer-app.state";
    std::vector<Receipt> receipts;
    std::vector<int> ids;
    const int held = Send(name, MakeReceipt(kill ? 79 : 69, 120), "indefinite");
    std::map<int, Saved> saved;
    for (int restart = 1; restart <= 4; restart++) {
      receipts.push_back(MakeReceipt((kill ? 80 : 70) + restart, 150 + 10 * restart));
      ids.push_back(Send(name, receipts.back()));
      // A new job is saved at once, with every other job: the state that
      // SIGKILL leaves.
      for (int i = 0; i < 500 && !SavedJob(state, name, ids.back()); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_TRUE(SavedJob(state, name, ids.back())) << "the new job was not saved";
      if (kill) Kill();
      else Stop();
      Restart();
      SCOPED_TRACE("after restart " + std::to_string(restart));
      std::vector<int> all = ids;
      all.push_back(held);
      for (int id : all) {
        SCOPED_TRACE("job " + std::to_string(id));
        const Result r = Ipptool(Uri(name, true), IppTest("Get-Job-Attributes", R"(  ATTR integer job-id $job
  ATTR keyword requested-attributes all
  STATUS successful-ok
)"),
                                 {{"job", std::to_string(id)}});
        EXPECT_EQ(r.status, 0) << r.out;
        const std::vector<std::string> uuid = Values(r.out, "job-uuid (uri) = "),
                                       created = Values(r.out, "date-time-at-creation (dateTime) = "),
                                       at = Values(r.out, "time-at-creation (integer) = "),
                                       up = Values(r.out, "job-printer-up-time (integer) = ");
        EXPECT_EQ(Values(r.out, "job-id (integer) = "), std::vector<std::string>{std::to_string(id)}) << r.out;
        EXPECT_EQ(Values(r.out, "job-uri (uri) = ").size(), 1u) << r.out;
        ASSERT_EQ(uuid.size(), 1u) << r.out;
        ASSERT_EQ(created.size(), 1u) << r.out;
        ASSERT_EQ(at.size(), 1u) << r.out;
        ASSERT_EQ(up.size(), 1u) << r.out;
        EXPECT_LE(std::stoi(at[0]), std::stoi(up[0])) << r.out;
        // A SIGKILL may catch the job on its way to the printer between
        // two saves of it: what a crash leaves of that job is another
        // fault than the copies this test is about.
        if (kill && id == ids.front()) continue;
        auto [first, is_new] = saved.try_emplace(id, Saved{uuid[0], created[0]});
        EXPECT_EQ(uuid[0], first->second.uuid) << "the job's UUID changed";
        EXPECT_EQ(created[0], first->second.created) << "the job's creation time changed";
      }
      const Result jobs = Ipptool(Uri(name, true), IppTest("Get-Jobs", R"(  ATTR keyword which-jobs all
  ATTR keyword requested-attributes all
  STATUS successful-ok
)"));
      EXPECT_EQ(jobs.status, 0) << jobs.out;
      EXPECT_EQ(Values(jobs.out, "job-id (integer) = ").size(), all.size()) << jobs.out;
      EXPECT_EQ(Values(jobs.out, "job-uuid (uri) = ").size(), all.size()) << jobs.out;
    }
    printer.SwitchOn();
    const std::map<int, JobInfo> ended = WaitForJobs(name, ids);
    std::vector<std::string> bytes;
    std::vector<int> order;
    for (size_t i = 0; i < ids.size(); i++) {
      bytes.push_back(receipts[i].bytes);
      if (kill && i == 0 && ended.at(ids[i]).state == "aborted") continue;
      EXPECT_EQ(ended.at(ids[i]).state, "completed") << ended.at(ids[i]).message;
      order.push_back(int(i));
    }
    EXPECT_EQ(SplitReceipts(printer.Received(), bytes), order);
    EXPECT_EQ(Jobs(name)[held].state, "pending-held");
    Stop();
    Restart();
  }
}

// A job's name and owner go into the saved state, a line for each job: a
// name with a control character (a line feed that would start a line of
// its own, "Job ... filename=/etc/passwd") is refused as CUPS refuses it,
// by Print-Job and Create-Job alike.  A sound name with quotes and a
// backslash comes back whole after a crash, and its job prints once.
TEST_F(AppFault, NamesWithControlCharactersAreRefusedAndTheSavedStateKeepsItsLines) {
  const int device_port = FreePort();
  SocketPrinter printer(device_port, 65536, 0);
  const std::string name = AddSocketPrinter(device_port);
  printer.SwitchOff();
  const std::string forged = "\nJob printer=\"1\" id=\"90\" filename=\"/etc/passwd\" format=\"text/plain\" state=\"3\"";
  const Receipt receipt = MakeReceipt(5, 120);
  struct Case {
    const char* what;
    ipp_op_t op;
    const char* attribute;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"Print-Job, a line feed in job-name", IPP_OP_PRINT_JOB, "job-name", "Till 1" + forged},
      {"Print-Job, a carriage return in requesting-user-name", IPP_OP_PRINT_JOB, "requesting-user-name", "shop\rx"},
      {"Create-Job, a line feed in job-name", IPP_OP_CREATE_JOB, "job-name", "Till 2" + forged},
      {"Create-Job, a tab in requesting-user-name", IPP_OP_CREATE_JOB, "requesting-user-name", "shop\tx"},
  };
  // The request with its operation attributes first, as IPP has them,
  // then the PWG raster job's own.
  auto request = [&](ipp_op_t op, const std::string& user, const std::string& job_name) {
    ipp_t* pwg = PwgPrintJobRequest(port, name, user, receipt.rows);
    ipp_t* made = ippNewRequest(op);
    for (const char* operation : {"printer-uri", "requesting-user-name"})
      ippCopyAttribute(made, ippFindAttribute(pwg, operation, IPP_TAG_ZERO), 0);
    ippAddString(made, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, job_name.c_str());
    if (op == IPP_OP_PRINT_JOB) ippCopyAttribute(made, ippFindAttribute(pwg, "document-format", IPP_TAG_ZERO), 0);
    for (ipp_attribute_t* a = ippFirstAttribute(pwg); a; a = ippNextAttribute(pwg))
      if (ippGetGroupTag(a) == IPP_TAG_JOB) ippCopyAttribute(made, a, 0);
    ippDelete(pwg);
    return made;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool user = strcmp(c.attribute, "requesting-user-name") == 0;
    const Submission s = Submit(port, request(c.op, user ? c.value : "shop", user ? "Till" : c.value),
                                c.op == IPP_OP_PRINT_JOB ? receipt.document : "");
    EXPECT_EQ(s.status, "client-error-bad-request") << s.message;
    EXPECT_EQ(s.job_id, 0);
    EXPECT_NE(s.message.find("bad control character"), std::string::npos) << s.message;
  }

  const std::string sound = "Till \"3\" \\ back";
  const Submission s = Submit(port, request(IPP_OP_PRINT_JOB, "shop", sound), receipt.document);
  ASSERT_GT(s.job_id, 0) << s.status << " " << s.message;
  Kill();
  Restart();
  const std::map<int, JobInfo> jobs = Jobs(name);
  EXPECT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs.count(90), 0u) << "a forged job";
  const Result r = Ipptool(Uri(name, true), IppTest("Get-Job-Attributes", R"(  ATTR integer job-id $job
  ATTR keyword requested-attributes job-name
  STATUS successful-ok
)"),
                           {{"job", std::to_string(s.job_id)}});
  // ipptool shows a quote and a backslash with a backslash before each.
  EXPECT_NE(r.out.find(R"(job-name (nameWithoutLanguage) = Till \"3\" \\ back)" "\n"), std::string::npos) << r.out;
  PrintsOnceWhenOn(printer, name, s.job_id, receipt);
}

// The journal beside the state as a full disk or a crash may leave it: a
// line without a state, a line cut short, and the early end that a cancel
// of a printing job tells (state 5) of a job that waits.  The server
// starts on each, and the waiting job prints once when the printer is on.
TEST_F(AppFault, AJournalLeftInPiecesNeitherStopsTheStartNorKeepsAJobFromPrinting) {
  const int device_port = FreePort();
  SocketPrinter printer(device_port, 65536, 0);
  const std::string name = AddSocketPrinter(device_port);
  printer.SwitchOff();
  const Receipt receipt = MakeReceipt(7, 90);
  const int id = Send(name, receipt);
  ASSERT_GT(id, 0);
  Stop();
  const std::string journal = state_dir + "/tarkel-printer-app.state.journal";
  const std::string job = "printer=\"1\" id=\"" + std::to_string(id) + "\"";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"an end without a state", "Ended " + job + "\n"},
      {"a line cut short", "Job " + job + " created=\"17"},
      {"a cancel's early end", "Ended " + job + " state=\"5\" completed=\"1\" imcompleted=\"0\"\n"},
  };
  for (const auto& [what, line] : cases) {
    SCOPED_TRACE(what);
    std::ofstream(journal, std::ios::app) << line;
    Restart();
    EXPECT_TRUE(Running()) << "the server did not start";
    // Waiting for its turn, or trying the printer that is off.
    const std::string state = JobState(name, id);
    EXPECT_TRUE(state == "pending" || state == "pending-held" || state == "processing") << state;
    Stop();
  }
  Restart();
  PrintsOnceWhenOn(printer, name, id, receipt);
}

// The whole state saved while a job's document was still coming in (PAPPL
// saves when it has just made the job), then the job taken into the
// journal, then a crash: the job loads with its document, as the journal
// took it, and prints once; PAPPL would load the saved line aborted, and
// the start would remove the document.
TEST_F(AppFault, AJobSavedBeforeItsDocumentCamePrintsAsTheJournalTookIt) {
  const int device_port = FreePort();
  SocketPrinter printer(device_port, 65536, 0);
  const std::string name = AddSocketPrinter(device_port);
  printer.SwitchOff();
  const Receipt receipt = MakeReceipt(8, 120);
  const int id = Send(name, receipt);
  ASSERT_GT(id, 0);
  Stop();
  const std::string state = state_dir + "/tarkel-printer-app.state";
  std::istringstream lines(ReadFile(state));
  std::string saved, job;
  int printer_id = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("<Printer ", 0) == 0 && line.find(" name=\"" + name + "\"") != std::string::npos)
      printer_id = atoi(line.c_str() + line.find(" id=\"") + 5);
    if (printer_id && job.empty() && line.rfind("Job ", 0) == 0 &&
        line.find(" id=\"" + std::to_string(id) + "\"") != std::string::npos) {
      job = line;
      const size_t at = line.find(" filename=\"");
      ASSERT_NE(at, std::string::npos) << line;
      line.erase(at, line.find('"', at + 11) + 1 - at);
    }
    saved += line + "\n";
  }
  ASSERT_FALSE(job.empty()) << "job " << id << " is not in the saved state";
  std::ofstream(state) << saved;
  // The journal takes a job as pending; this one was printing at the stop.
  if (const size_t at = job.find(" state=\"5\""); at != std::string::npos) job.replace(at, 10, " state=\"3\"");
  std::ofstream(state + ".journal") << "Job printer=\"" << printer_id << "\"" << job.substr(3) << "\n";
  Restart();
  PrintsOnceWhenOn(printer, name, id, receipt);
}

// A printer that takes no data (a device whose writes fail, here
// /dev/full): the job ends aborted, its message saying what failed and
// the system's reason.
TEST_F(AppFault, APrinterThatTakesNoDataFailsTheJobWithTheSystemsReason) {
  ASSERT_TRUE(AddPrinter("full", "tarkel_tr80", "file:///dev/full"));
  const Receipt receipt = MakeReceipt(51, 400);
  struct Case {
    const char* format;
    std::string document;
    unsigned rows;  // of a raster document
  };
  const Case cases[] = {
      {"image/pwg-raster", receipt.document, receipt.rows},
      {"application/vnd.escpos", Bytes({0x1B, 0x40}) + "a receipt\n" + Bytes({0x1D, 0x56, 0x42, 0x00}), 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const Submission s = Submit(port,
                                c.rows ? PwgPrintJobRequest(port, "full", "shop", c.rows)
                                       : PrintJobRequest(port, "full", "shop", c.format),
                                c.document);
    ASSERT_GT(s.job_id, 0) << s.status << " " << s.message;
    const JobInfo job = WaitForJobs("full", {s.job_id})[s.job_id];
    EXPECT_EQ(job.state, "aborted");
    EXPECT_EQ(job.message, "Unable to send print data to the printer: No space left on device");
    EXPECT_NE(Log().find("Unable to send print data to the printer: No space left on device"), std::string::npos);
  }
}

// A spool disk without room for another document: a job is refused, from
// the network and from the local socket alike, with the printer not
// accepting jobs and saying spool-area-full (also a printer added after
// the folder ran short); nothing reaches the printer, and the server stays
// up.  With room again the same job prints.
TEST_F(AppFault, ASpoolDiskWithoutRoomRefusesJobsWithTheReasonAndStaysUp) {
  Stop();
  Start({"network-drawer=allow", "spool-reserve=1e12"});  // a terabyte free, more than the disk has
  // The printer comes after the server has found the folder short of room.
  for (int i = 0; i < 200 && Log().find("no new jobs until there is room") == std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(Log().find("no new jobs until there is room"), std::string::npos);
  const int device_port = FreePort();
  SocketPrinter printer(device_port, 65536, 0);
  const std::string name = AddSocketPrinter(device_port);
  const Receipt receipt = MakeReceipt(41, 300);
  const Submission network = Submit(port, PwgPrintJobRequest(port, name, "shop", receipt.rows), receipt.document);
  EXPECT_EQ(network.job_id, 0);
  EXPECT_EQ(network.status, "server-error-not-accepting-jobs") << network.message;
  EXPECT_NE(PrinterReasons(name).find("spool-area-full"), std::string::npos) << PrinterReasons(name);

  const std::string document = dir.Write("receipt.pwg", receipt.document);
  Result local = Ipptool(Uri(name, true), R"({
  OPERATION Print-Job
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR mimeMediaType document-format image/pwg-raster
  FILE $filename
  STATUS server-error-not-accepting-jobs
})",
                         {}, document);
  EXPECT_EQ(local.status, 0) << local.out;

  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(printer.Received(), "");

  Stop();
  Restart();
  const Submission later = Submit(port, PwgPrintJobRequest(port, name, "shop", receipt.rows), receipt.document);
  ASSERT_GT(later.job_id, 0) << later.status << " " << later.message;
  EXPECT_EQ(WaitForJobs(name, {later.job_id})[later.job_id].state, "completed");
  ASSERT_TRUE(printer.WaitFor([&](const std::string& got) { return got.size() >= receipt.bytes.size(); }));
  EXPECT_TRUE(printer.Received() == receipt.bytes);
}

}  // namespace
