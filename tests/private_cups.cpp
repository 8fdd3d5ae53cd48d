// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0

#include "private_cups.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

using namespace harness;

// Runs a throwaway CUPS scheduler in the fixture's temporary folder and drives it through
// command-line programs and libcups calls over the socket socket_. SetUp lays out the folders and
// both configuration files, forks cupsd and returns once the socket accepts connections, so the
// other methods can talk to it at once. Commands go through Cups, which turns a nonzero exit into
// a test failure. The waiting methods poll, with a new connection for each try. TearDown stops the
// process and, after a failure, prints the scheduler's log while the folder still exists.
void PrivateCups::SetUp() {
  Result serverbin = MakeServerBin(dir.path(), CAPTURE_BACKEND, filters_);
  ASSERT_EQ(serverbin.status, 0) << serverbin.Err();
  for (const char* sub : {"spool", "tmp", "state", "cache", "log", "ppd", "out"})
    std::filesystem::create_directories(dir.path() + "/" + sub);
  // Filters run as an unprivileged user and write their temporary files here.
  chmod((dir.path() + "/tmp").c_str(), 01777);
  // chmod sets the mode outright, whereas the mode of a newly made folder is cut by the umask.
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
            "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n" + extra_conf_);
  // Reads back what the file already holds and appends to it, so lines put there earlier in SetUp
  // survive the rewrite.
  std::string files = ReadFile(dir.path() + "/cups-files.conf");
  files += "RequestRoot " + dir.path() + "/spool\n" + "TempDir " + dir.path() + "/tmp\n" +
           "StateDir " + dir.path() + "/state\n" + "CacheDir " + dir.path() + "/cache\n" +
           "ErrorLog " + dir.path() + "/log/error_log\n" + "AccessLog " + dir.path() +
           "/log/access_log\n" + "PageLog " + dir.path() + "/log/page_log\n" + "Printcap " +
           dir.path() + "/printcap\n" + "SystemGroup root\n";
  if (!data_dir_.empty()) files += "DataDir " + data_dir_ + "\n";
  dir.Write("cups-files.conf", files);

  std::vector<std::string> command = launcher_;
  for (const std::string& arg : {std::string("cupsd"), std::string("-f"), std::string("-c"), dir.path() + "/cupsd.conf",
                                 std::string("-s"), dir.path() + "/cups-files.conf"})
    command.push_back(arg);
  // argv only points into command's strings, so command must be complete before this loop and stay
  // alive until the exec.
  std::vector<char*> argv;
  for (std::string& arg : command) argv.push_back(arg.data());
  argv.push_back(nullptr);
  cupsd_ = fork();
  if (cupsd_ == 0) {
    // A session of its own keeps terminal signals such as Ctrl-C, meant for the test, from
    // reaching cupsd.
    setsid();
    if (!launcher_.empty()) {
      execvp(argv[0], argv.data());
      _exit(127);
    }
    execlp("cupsd", "cupsd", "-f", "-c", (dir.path() + "/cupsd.conf").c_str(), "-s",
           (dir.path() + "/cups-files.conf").c_str(), nullptr);
    // Reached only when the PATH search failed, since a successful exec does not return; /usr/sbin
    // is often not on an ordinary user's PATH.
    execl("/usr/sbin/cupsd", "cupsd", "-f", "-c", (dir.path() + "/cupsd.conf").c_str(), "-s",
          (dir.path() + "/cups-files.conf").c_str(), nullptr);
    _exit(127);
  }
  // At most 200 tries 50 ms apart, about 10 seconds. A failed fork or exec also shows up here, as
  // a socket that never answers.
  for (int i = 0; i < 200 && !Connectable(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(Connectable()) << "cupsd did not start:\n" << ReadFile(dir.path() + "/log/error_log");
}

void PrivateCups::TearDown() {
  // cupsd_ is still -1 when SetUp stopped before the fork; GoogleTest runs TearDown even then.
  if (cupsd_ > 0) {
    StopProcess(cupsd_, 5);
  }
  if (HasFailure()) std::cerr << "error_log:\n" << ReadFile(dir.path() + "/log/error_log");
}

bool PrivateCups::Connectable() {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

Result PrivateCups::Cups(const std::string& command, std::vector<std::string> args) {
  args.insert(args.begin(), {"-h", socket_});
  Result r = RunFilter({.args = args, .program = command});
  EXPECT_EQ(r.status, 0) << command << ": " << r.out << r.Err();
  return r;
}

void PrivateCups::AddQueue(const std::string& uri, const std::string& ppd, const std::string& name) {
  // After -p, -E enables the queue and lets it accept jobs; ahead of it, lpadmin would take -E as
  // a request for encryption.
  Cups("lpadmin", {"-p", name, "-E", "-v", uri, "-P", ppd});
}

bool PrivateCups::AddEverywhereQueue(const std::string& uri, const std::string& name) {
  Cups("lpadmin", {"-p", name, "-E", "-v", uri, "-m", "everywhere"});
  return WaitForQueuePpd(name);
}

int PrivateCups::Submit(const std::string& file, const std::vector<std::string>& options, const std::string& queue,
                        int copies) {
  std::vector<std::string> args = {"-d", queue};
  if (copies != 1) args.insert(args.end(), {"-n", std::to_string(copies)});
  for (const std::string& option : options) args.insert(args.end(), {"-o", option});
  args.push_back(file);
  Result r = Cups("lp", args);
  // From "request id is tarkel-12 (1 file(s))" the search finds "tarkel-"; skipping the name and
  // the dash, 7 characters, leaves atoi at "12". Only the queue name is looked for, not the words
  // around it.
  size_t dash = r.out.find(queue + "-");
  return dash == std::string::npos ? 0 : atoi(r.out.c_str() + dash + queue.size() + 1);
}

bool PrivateCups::WaitForQueuePpd(const std::string& queue, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  const std::string uri = "ipp://localhost/printers/" + queue;
  for (;;) {
    bool has_ppd = false;
    if (http_t* http = httpConnect2(socket_.c_str(), 0, nullptr, AF_LOCAL, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr)) {
      ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
      ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
      ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "media-supported");
      // cupsDoRequest frees the request itself. The response may be null after an error;
      // ippFindAttribute and ippDelete both accept that, and the loop tries again.
      ipp_t* response = cupsDoRequest(http, request, "/");
      has_ppd = ippFindAttribute(response, "media-supported", IPP_TAG_KEYWORD) != nullptr;
      ippDelete(response);
      httpClose(http);
    }
    if (has_ppd) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

ipp_jstate_t PrivateCups::JobState(int id) {
  http_t* http = httpConnect2(socket_.c_str(), 0, nullptr, AF_LOCAL, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
  if (!http) return static_cast<ipp_jstate_t>(0);
  cups_job_t* jobs = nullptr;
  // Asks for all jobs because the list of active ones drops a job as soon as it ends. On an error
  // the count is -1, the loop does nothing and the state stays 0.
  int count = cupsGetJobs2(http, &jobs, nullptr, 0, CUPS_WHICHJOBS_ALL);
  ipp_jstate_t state = static_cast<ipp_jstate_t>(0);
  for (int i = 0; i < count; i++)
    if (jobs[i].id == id) state = jobs[i].state;
  cupsFreeJobs(count, jobs);
  httpClose(http);
  return state;
}

// IPP numbers its job states in order, with pending, held and processing below stopped, and
// canceled, aborted and completed above it. One comparison thus tells an ended job, and a stopped
// job counts as ended.
ipp_jstate_t PrivateCups::WaitForJobEnd(int id, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  ipp_jstate_t state;
  // A job the scheduler does not list (0: refused, or never made) ends no
  // later than it is now.
  while ((state = JobState(id)) != 0 && state < IPP_JSTATE_STOPPED && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (state == 0)
    ADD_FAILURE() << "the scheduler has no job " << id << " to wait for";
  else if (state < IPP_JSTATE_STOPPED)
    ADD_FAILURE() << "job " << id << " had not ended after " << seconds << " s (state " << ippEnumString("job-state", state)
                  << ")";
  return state;
}
