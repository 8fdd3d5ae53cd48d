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
#include <sstream>
#include <thread>

#include <cups/cups.h>

#include "expect.h"
#include "png_file.h"
#include <iostream>

using namespace harness;
using namespace expect;

namespace {

const std::string kPpdDir = PPD_DIR;
const std::string kSourceDir = SOURCE_DIR;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream data;
  data << in.rdbuf();
  return data.str();
}

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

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
  std::filesystem::copy_file(FilterPath(), filter_dir + "/rastertotarkel");
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(kPpdDir)) {
    Result r = RunFilter({.args = std::vector<std::string>{"-R", root.path(), entry.path().string()},
                          .program = "cupstestppd"});
    EXPECT_EQ(r.status, 0) << r.out << r.Err();
    EXPECT_NE(r.out.find("PASS"), std::string::npos) << r.out;
    count++;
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
                             "*StartCD 1/Drawer 1:", "cupsRowCount 24", "*MediaType Feed/"})
      EXPECT_NE(ppd.find(line), std::string::npos) << line;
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

// A scheduler of the test's own: its configuration, spool and logs in a
// temporary folder, listening only on a local socket there.
class PrivateCups : public ::testing::Test {
 protected:
  void SetUp() override {
    Result serverbin = MakeServerBin(dir.path(), CAPTURE_BACKEND);
    ASSERT_EQ(serverbin.status, 0) << serverbin.Err();
    for (const char* sub : {"spool", "tmp", "state", "cache", "log", "ppd", "out"})
      std::filesystem::create_directories(dir.path() + "/" + sub);
    // Filters run as an unprivileged user and write their temporary files here.
    chmod((dir.path() + "/tmp").c_str(), 01777);
    chmod((dir.path() + "/out").c_str(), 0777);
    socket_ = dir.path() + "/cups.sock";
    dir.Write("cupsd.conf",
              "Listen " + socket_ + "\n"
              "LogLevel debug\n"
              "Browsing Off\n"
              "WebInterface No\n"
              "DefaultAuthType None\n"
              "JobKillDelay 30\n"
              "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
              "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
    std::string files = ReadFile(dir.path() + "/cups-files.conf");
    files += "RequestRoot " + dir.path() + "/spool\n" + "TempDir " + dir.path() + "/tmp\n" +
             "StateDir " + dir.path() + "/state\n" + "CacheDir " + dir.path() + "/cache\n" +
             "ErrorLog " + dir.path() + "/log/error_log\n" + "AccessLog " + dir.path() +
             "/log/access_log\n" + "PageLog " + dir.path() + "/log/page_log\n" + "Printcap " +
             dir.path() + "/printcap\n" + "SystemGroup root\n";
    if (!data_dir_.empty()) files += "DataDir " + data_dir_ + "\n";
    dir.Write("cups-files.conf", files);

    cupsd_ = fork();
    if (cupsd_ == 0) {
      setsid();
      execlp("cupsd", "cupsd", "-f", "-c", (dir.path() + "/cupsd.conf").c_str(), "-s",
             (dir.path() + "/cups-files.conf").c_str(), nullptr);
      execl("/usr/sbin/cupsd", "cupsd", "-f", "-c", (dir.path() + "/cupsd.conf").c_str(), "-s",
            (dir.path() + "/cups-files.conf").c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 200 && !Connectable(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(Connectable()) << "cupsd did not start:\n" << ReadFile(dir.path() + "/log/error_log");
  }

  void TearDown() override {
    if (cupsd_ > 0) {
      kill(cupsd_, SIGTERM);
      for (int i = 0; i < 100 && waitpid(cupsd_, nullptr, WNOHANG) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      kill(-cupsd_, SIGKILL);
      kill(cupsd_, SIGKILL);
      waitpid(cupsd_, nullptr, 0);
    }
    if (HasFailure()) std::cerr << "error_log:\n" << ReadFile(dir.path() + "/log/error_log");
  }

  bool Connectable() {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
  }

  // Runs a CUPS command against this scheduler.
  Result Cups(const std::string& command, std::vector<std::string> args) {
    args.insert(args.begin(), {"-h", socket_});
    Result r = RunFilter({.args = args, .program = command});
    EXPECT_EQ(r.status, 0) << command << ": " << r.out << r.Err();
    return r;
  }

  int Submit(const std::string& file, const std::vector<std::string>& options) {
    std::vector<std::string> args = {"-d", "tarkel"};
    for (const std::string& option : options) args.insert(args.end(), {"-o", option});
    args.push_back(file);
    Result r = Cups("lp", args);
    size_t dash = r.out.find("tarkel-");
    return dash == std::string::npos ? 0 : atoi(r.out.c_str() + dash + 7);
  }

  // The job's state as the scheduler reports it.
  ipp_jstate_t JobState(int id) {
    http_t* http = httpConnect2(socket_.c_str(), 0, nullptr, AF_LOCAL, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
    if (!http) return static_cast<ipp_jstate_t>(0);
    cups_job_t* jobs = nullptr;
    int count = cupsGetJobs2(http, &jobs, "tarkel", 0, CUPS_WHICHJOBS_ALL);
    ipp_jstate_t state = static_cast<ipp_jstate_t>(0);
    for (int i = 0; i < count; i++)
      if (jobs[i].id == id) state = jobs[i].state;
    cupsFreeJobs(count, jobs);
    httpClose(http);
    return state;
  }

  ipp_jstate_t WaitForJobEnd(int id, double seconds = 60) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    ipp_jstate_t state;
    while ((state = JobState(id)) < IPP_JSTATE_STOPPED && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return state;
  }

  void AddQueue(const std::string& uri) {
    Cups("lpadmin", {"-p", "tarkel", "-E", "-v", uri, "-P", kPpdDir + "/tr80.ppd"});
  }

  TempDir dir;
  std::string data_dir_;  // CUPS's data folder, when not the system's
  std::string socket_;
  pid_t cupsd_ = -1;
};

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

TEST_F(PrivateCups, CancelledJobEndsWithTheNulFlushAndReset) {
  std::string capture = dir.path() + "/out/long.bin";
  // A slow printer, so the filter is still on its page when the job is cancelled.
  AddQueue("capture:" + capture + "?delay=20");
  Page page = UniformPage(20000, Repeat(0x5A, 64));
  page.header.Margins[0] = 11;
  std::string raster = dir.Write("long.ras", WriteRaster({page}));
  int id = Submit(raster, {});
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
  EXPECT_LT(bytes.size(), 20000u * 64) << "the whole page was sent";
  EXPECT_TRUE(StartsWith(bytes, kPrinterStart));
  EXPECT_TRUE(EndsWith(bytes, Repeat(0, 3 * 2880) + "\x0C" + kReset))
      << Hex(bytes.substr(bytes.size() - std::min<size_t>(bytes.size(), 40)));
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
  std::string filter = root_ + serverbin.out.substr(0, serverbin.out.find('\n')) + "/filter/rastertotarkel";
  struct stat st;
  ASSERT_EQ(stat(filter.c_str(), &st), 0) << filter;
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, getuid());
  for (const char* ppd : {"tr80.ppd", "tr80tel.ppd"}) {
    ASSERT_EQ(stat((root_ + "/usr/share/ppd/tarkel/" + ppd).c_str(), &st), 0) << ppd;
    EXPECT_EQ(st.st_mode & 07777, 0644u) << ppd;
  }

  Result models = Cups("lpinfo", {"-m"});
  EXPECT_NE(models.out.find("tarkel/tr80.ppd Tarkel TR80, 1.0\n"), std::string::npos) << models.out;
  EXPECT_NE(models.out.find("tarkel/tr80tel.ppd Tarkel TR80 TELVANE, 1.0\n"), std::string::npos) << models.out;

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
