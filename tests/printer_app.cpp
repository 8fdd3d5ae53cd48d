// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0

#include "printer_app.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <cups/raster.h>

using namespace harness;

// Binding to port 0 lets the kernel pick an unused port, and getsockname reads back which one. The
// socket is closed before returning, so the number is not reserved: the caller should bind it
// soon.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t length = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  close(fd);
  return ntohs(addr.sin_port);
}

int ListenOnLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  // Lets a port be bound again while old connections to it are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Returns -1 when the port is taken, with errors left to the caller to report.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// If listening failed the thread is still started: accept on -1 fails at once, Serve returns, and
// the destructor can join as usual.
SocketPrinter::SocketPrinter(int port, int chunk, int pause_ms) : chunk_(chunk), pause_ms_(pause_ms) {
  listener_ = ListenOnLoopback(port);
  if (listener_ < 0) ADD_FAILURE() << "cannot listen on port " << port;
  thread_ = std::thread([this] { Serve(); });
}

// The shutdown wakes a thread blocked in accept. It does not touch a connection already accepted,
// so the join waits until that client closes its end.
SocketPrinter::~SocketPrinter() {
  stop_ = true;
  shutdown(listener_, SHUT_RDWR);
  close(listener_);
  thread_.join();
}

std::string SocketPrinter::Received() {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

// Takes one connection at a time and appends the data of all of them to received_, in order of
// arrival. Reading at most chunk_ bytes and then sleeping pause_ms_ makes a slow printer: with 100
// bytes and 10 ms it takes in no more than about 10,000 bytes a second, and the sender is held
// back once the socket buffers fill.
void SocketPrinter::Serve() {
  while (!stop_) {
    int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) break;
    connections_++;
    std::vector<char> buffer(static_cast<size_t>(chunk_));
    for (ssize_t n; (n = read(fd, buffer.data(), buffer.size())) > 0;) {
      {
        // Held only for the append, not for the pause below, so Received() can look at the data
        // while the printer is being slow.
        std::lock_guard<std::mutex> lock(mutex_);
        received_.append(buffer.data(), size_t(n));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms_));
    }
    close(fd);
  }
}

namespace {

// Write callback for cupsRasterOpenIO; ctx is the string that collects the stream. Reporting the
// full length tells CUPS that nothing is left to write.
ssize_t AppendToString(void* ctx, unsigned char* buffer, size_t length) {
  static_cast<std::string*>(ctx)->append(reinterpret_cast<char*>(buffer), length);
  return ssize_t(length);
}

bool Connectable(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

bool Connectable(const std::string& socket_path) {
  int fd = socket(AF_LOCAL, SOCK_STREAM, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_LOCAL;
  // Copies at most one byte less than the array holds; as addr starts out zeroed, the path stays
  // terminated.
  strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

// Builds a PWG raster stream in memory, one header and its lines for each page, so pages may
// differ in size and resolution.
std::string PwgRaster(const std::vector<PixelPage>& pages) {
  std::string stream;
  cups_raster_t* ras = cupsRasterOpenIO(AppendToString, &stream, CUPS_RASTER_WRITE_PWG);
  for (const PixelPage& page : pages) {
    cups_page_header2_t header;
    memset(&header, 0, sizeof header);
    const unsigned height = unsigned(page.lines.size());
    // PWG media sizes are in hundredths of a millimetre: 512 dots at 180 dpi are 512 * 2540 / 180
    // = 7224, or 72.24 mm.
    pwg_media_t* media = pwgMediaForSize(int(page.width * 2540 / page.xdpi), int(height * 2540 / page.ydpi));
    cupsRasterInitPWGHeader(&header, media, "black_1", int(page.xdpi), int(page.ydpi), "one-sided", nullptr);
    // The header was filled in from the media size, which has been rounded. Setting the exact
    // pixel counts here keeps the header in step with the lines written below: 512 dots give 64
    // bytes a line.
    header.cupsWidth = page.width;
    header.cupsHeight = height;
    header.cupsBytesPerLine = (page.width + 7) / 8;
    header.PageSize[0] = page.width * 72 / page.xdpi;
    header.PageSize[1] = height * 72 / page.ydpi;
    cupsRasterWriteHeader2(ras, &header);
    std::string line;
    for (const std::string& text : page.lines) {
      line = text;
      // Every line must have exactly cupsBytesPerLine bytes. Short ones are filled with zeros,
      // which is white in black_1, and longer ones are cut.
      line.resize(header.cupsBytesPerLine, '\0');
      cupsRasterWritePixels(ras, reinterpret_cast<unsigned char*>(line.data()), unsigned(line.size()));
    }
  }
  cupsRasterClose(ras);
  return stream;
}

// Builds the attributes of a Print-Job request; the raster itself is not part of it. The caller
// owns the returned request.
ipp_t* PwgPrintJobRequest(int port, const std::string& printer, const std::string& user, unsigned rows) {
  const std::string uri = "ipp://127.0.0.1:" + std::to_string(port) + "/ipp/print/" + printer;
  ipp_t* request = ippNewRequest(IPP_OP_PRINT_JOB);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, user.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, "image/pwg-raster");
  ippAddResolution(request, IPP_TAG_JOB, "printer-resolution", IPP_RES_PER_INCH, 180, 180);
  ipp_t* size = ippNew();
  ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "x-dimension", 8000);
  // Hundredths of a millimetre, rounded up so that the media is never shorter than the picture:
  // 100 rows are 1411.1, which becomes 1412.
  ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "y-dimension", int((rows * 2540 + 179) / 180));
  ipp_t* media = ippNew();
  ippAddCollection(media, IPP_TAG_ZERO, "media-size", size);
  ippAddCollection(request, IPP_TAG_JOB, "media-col", media);
  // ippAddCollection took its own reference to each collection, so this drops only the local ones.
  ippDelete(size), ippDelete(media);
  return request;
}

AppServer::AppServer()
    : filter_dir(std::filesystem::path(FilterPath()).parent_path().string()), state_dir(dir.path() + "/run") {
  for (const char* sub : {"run", "spool", "out"}) std::filesystem::create_directories(dir.path() + "/" + sub);
  // The scheduler's backends, run as another user, read and write here.
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  // Set explicitly because the mode given at creation is narrowed by the umask.
  std::filesystem::permissions(dir.path() + "/out", std::filesystem::perms(0777));
}

AppServer::~AppServer() { Stop(); }

std::string AppServer::Log() const { return ReadFile(dir.path() + "/log.txt"); }

// Stops the server first, so that the log printed after a failure includes its shutdown. The
// destructor's later Stop then finds no pid and does nothing.
void PrinterAppTest::TearDown() {
  Stop();
  if (HasFailure()) std::cerr << "log:\n" << Log();
}

// Starts the server with its spool folder and log inside dir and an empty configuration file. The
// caller's options follow the built-in ones; StartByHand puts them before its own.
void AppServer::Start(const std::vector<std::string>& options) {
  port = FreePort();
  std::vector<std::string> args = {program,
                                   "server",
                                   "-o", "server-port=" + std::to_string(port),
                                   "-o", "listen-hostname=" + address,
                                   "-o", "spool-directory=" + dir.path() + "/spool",
                                   "-o", "log-file=" + dir.path() + "/log.txt",
                                   "-o", "log-level=debug",
                                   "-o", "ppd-directory=" + ppd_dir,
                                   "-o", "filter-directory=" + filter_dir,
                                   "-o", "config-file=/dev/null"};
  for (const std::string& option : options) args.insert(args.end(), {"-o", option});
  Launch(args, false);
}

// Uses the given state folder and sends the log to standard error, which Launch appends to the
// same log.txt that Log() reads.
void AppServer::StartByHand(const std::string& state, const std::vector<std::string>& options) {
  state_dir = state;
  port = FreePort();
  std::vector<std::string> args = {program, "server", "-o", "log-file=-"};
  for (const std::string& option : options) args.insert(args.end(), {"-o", option});
  args.insert(args.end(), {"-o", "server-port=" + std::to_string(port), "-o", "listen-hostname=" + address,
                           "-o", "ppd-directory=" + ppd_dir, "-o", "config-file=/dev/null", "-o",
                           "filter-directory=" + filter_dir});
  Launch(args, true);
}

// Forks the server, behind the launcher command if there is one, and returns once it accepts
// connections. Failure to start is recorded as a test failure, not thrown, and pid stays set for
// Stop.
void AppServer::Launch(std::vector<std::string> args, bool log_to_stderr) {
  args.insert(args.begin(), launcher.begin(), launcher.end());
  // PAPPL keeps its local socket and saved state where SNAP_COMMON says,
  // and its default spool folder in TMPDIR.
  const std::string snap = "SNAP_COMMON=" + state_dir, tmp = "TMPDIR=" + dir.path();
  const std::string log = dir.path() + "/log.txt";
  pid = fork();
  if (pid == 0) {
    // Makes the child the leader of a new process group, which lets Stop kill everything it
    // started through -pid.
    setsid();
    // putenv keeps the pointer instead of copying, so the strings are built before the fork and
    // stay alive until execvp.
    putenv(const_cast<char*>(snap.c_str()));
    putenv(const_cast<char*>(tmp.c_str()));
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0), dup2(null, 1);
    if (log_to_stderr) dup2(open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644), 2);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only if execvp fails. _exit leaves without running the test program's exit handlers
    // or flushing its buffers a second time.
    _exit(127);
  }
  const std::string socket_path = state_dir + "/tarkel-printer-app.sock";
  // Up to 200 tries 25 ms apart, about 5 seconds. The socket file alone proves little, as one may
  // remain from an earlier run, so a connection has to succeed too.
  for (int i = 0; i < 200; i++) {
    struct stat st;
    // A server in a network of its own answers on its local socket here.
    if (stat(socket_path.c_str(), &st) == 0 && (launcher.empty() ? Connectable(port) : Connectable(socket_path)))
      return;
    // The child has already exited, so waiting longer is pointless.
    if (waitpid(pid, nullptr, WNOHANG) == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ADD_FAILURE() << "the printer application did not start";
}

// kill with signal 0 also succeeds for a child that has exited but was not yet waited for; waitpid
// returning 0 is what shows it is still running.
bool AppServer::Running() const { return pid > 0 && kill(pid, 0) == 0 && waitpid(pid, nullptr, WNOHANG) == 0; }

// Asks with SIGTERM and allows about 5 seconds for an orderly end, then kills whatever is left of
// the process group. Resetting pid makes a repeated call harmless.
void AppServer::Stop() {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 200 && waitpid(pid, nullptr, WNOHANG) == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

// An empty printer name gives the URI of the system service. With local set, the socket's path
// takes the place of host and port.
std::string AppServer::Uri(const std::string& printer, bool local) const {
  std::string host = address + ":" + std::to_string(port);
  if (local) {
    std::string path = state_dir + "/tarkel-printer-app.sock";
    host.clear();
    // A slash would end the host part of the URI, so /a/run becomes %2Fa%2Frun.
    for (char c : path) host += c == '/' ? std::string("%2F") : std::string(1, c);
  }
  return "ipp://" + host + (printer.empty() ? "/ipp/system" : "/ipp/print/" + printer);
}

// Runs one request, written as an ipptool test, against uri. Each entry of vars becomes a $name in
// the test, and file, if given, is the document to send. The verbose output of -tv is what
// JobState and IntegerAttribute search.
Result AppServer::Ipptool(const std::string& uri, const std::string& test,
                               const std::map<std::string, std::string>& vars, const std::string& file) {
  const std::string path = dir.Write("request.test", test);
  std::vector<std::string> args = {"-tv"};
  for (const auto& [name, value] : vars) args.insert(args.end(), {"-d", name + "=" + value});
  if (!file.empty()) args.insert(args.end(), {"-f", file});
  args.insert(args.end(), {uri, path});
  return RunFilter({.args = args, .program = "ipptool"});
}

// Only returns ipptool's result, so a test can also expect a refusal; AddPrinter is the variant
// that demands success.
Result AppServer::CreatePrinter(const std::string& system_uri, const std::string& name, const std::string& driver,
                                const std::string& device_uri) {
  return Ipptool(system_uri, R"({
  OPERATION Create-Printer
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri system-uri $uri
  ATTR keyword printer-service-type print
  ATTR keyword smi55357-driver $driver
  ATTR uri smi55357-device-uri $device
  GROUP printer-attributes-tag
  ATTR name printer-name $name
  STATUS successful-ok
})",
                 {{"driver", driver}, {"device", device_uri}, {"name", name}});
}

bool AppServer::AddPrinter(const std::string& name, const std::string& driver, const std::string& device_uri) {
  Result r = CreatePrinter(Uri("", true), name, driver, device_uri);
  EXPECT_EQ(r.status, 0) << r.out;
  return r.status == 0;
}

// The folder is made before the printer that writes to it. Pass the same folder name to
// PrintedInto to read the output.
bool AppServer::AddFolderPrinter(const std::string& name, const std::string& folder) {
  std::filesystem::create_directories(dir.path() + "/out/" + folder);
  return AddPrinter(name, "tarkel_tr80", "file://" + dir.path() + "/out/" + folder);
}

// The body is placed inside the operation group, right before the closing brace, so it can begin
// with more operation attributes and must end with a newline.
std::string IppTest(const std::string& operation, const std::string& body) {
  return "{\n  OPERATION " + operation +
         "\n  GROUP operation-attributes-tag\n  ATTR charset attributes-charset utf-8\n"
         "  ATTR naturalLanguage attributes-natural-language en\n  ATTR uri printer-uri $uri\n" +
         body + "}\n";
}

std::string AppServer::PrinterAttributes(const std::string& printer, const std::string& requested) {
  // In the test's text, so that ipptool makes a list of the names.
  return Ipptool(Uri(printer), IppTest("Get-Printer-Attributes",
                                       "  ATTR keyword requested-attributes " + requested + "\n  STATUS successful-ok\n"))
      .out;
}

std::string AppServer::JobAttributes(const std::string& printer, int job_id) {
  return Ipptool(Uri(printer, true), IppTest("Get-Job-Attributes", R"(  ATTR integer job-id $job
  ATTR keyword requested-attributes job-state,job-state-reasons,job-state-message,job-impressions-completed
  STATUS successful-ok
)"),
                 {{"job", std::to_string(job_id)}})
      .out;
}

// Cuts the value out of a line such as "job-state (enum) = completed". Having the type in the key
// keeps job-state-reasons from matching. Empty if the output has no such line.
std::string AppServer::JobState(const std::string& printer, int job_id) {
  const std::string out = JobAttributes(printer, job_id);
  const std::string key = "job-state (enum) = ";
  size_t at = out.find(key);
  if (at == std::string::npos) return "";
  return out.substr(at + key.size(), out.find('\n', at) - at - key.size());
}

// Polls for up to about 10 seconds until the output ends with ESC @, the printer reset, since a
// file may be seen half written. Each file read replaces the one before, so the folder should hold
// a single job. On timeout it returns what was there last.
std::string AppServer::PrintedInto(const std::string& folder) const {
  std::string bytes;
  for (int i = 0; i < 200 && !EndsWith(bytes, "\x1B\x40"); i++) {
    for (const auto& entry : std::filesystem::directory_iterator(dir.path() + "/out/" + folder))
      bytes = ReadFile(entry.path());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return bytes;
}

// Returns the last state seen, which is not a final one if the time ran out. The state is asked
// for before the clock is checked, so even 0 seconds gives one query.
std::string AppServer::WaitForJob(const std::string& printer, int job_id, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::string state;
  while ((state = JobState(printer, job_id)) != "completed" && state != "canceled" && state != "aborted" &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return state;
}

// Reads the first match in ipptool's output: "copies (integer) = 3" gives 3 for copies. A missing
// attribute gives 0, the same as a real 0.
int IntegerAttribute(const std::string& out, const std::string& name) {
  const std::string key = name + " (integer) = ";
  size_t at = out.find(key);
  return at == std::string::npos ? 0 : atoi(out.c_str() + at + key.size());
}
