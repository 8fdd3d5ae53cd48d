// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0

#include "app_server.h"

#include "driver_facts.h"

#include <arpa/inet.h>
#include <poll.h>
#include <regex.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <thread>

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <cups/raster.h>

using namespace harness;

namespace {

// True when a listener could bind the port of 127.0.0.1 now; with port 0,
// sets it to the one the kernel chose.
bool Bindable(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On success the port comes back from the kernel's own record, which matters when 0 was asked
  // for. On failure addr still holds the number passed in, so the caller's port is unchanged.
  addr.sin_port = htons(uint16_t(port));
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  socklen_t length = sizeof addr;
  if (bound) getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  // Closing the probe frees the port again, so the answer holds for this moment: nothing reserves
  // the port until the real server binds it.
  close(fd);
  port = ntohs(addr.sin_port);
  return bound;
}

}  // namespace

// A port below the kernel's range of ephemeral ports (32768 and up by
// default), which outgoing connections take their own from: a port that
// the kernel chose for a listener may meanwhile be taken by the local end
// of one of the tests' many connections, and the server meant for it
// could not listen (a virtual printer switched off and on again listens
// anew on its port).
int FreePort() {
  // These defaults stand if the file reads as empty, since extraction from an empty stream leaves
  // the variables untouched.
  int low = 32768, high = 60999;
  std::istringstream(ReadFile("/proc/sys/net/ipv4/ip_local_port_range")) >> low >> high;
  // One engine per thread needs no lock, and mixing in the process id helps test processes running
  // side by side to draw different ports.
  thread_local std::mt19937 random(std::random_device{}() ^ unsigned(getpid()));
  // With the default low of 32768 the draw is from 10000 to 32767, both ends included. When the
  // ephemeral range starts at 10000 or lower there is no room below it, and the kernel chooses
  // instead.
  if (low > 10000) {
    std::uniform_int_distribution<int> pick(10000, low - 1);
    for (int attempt = 0; attempt < 200; attempt++)
      if (int port = pick(random); Bindable(port)) return port;
  }
  // Reached after 200 taken ports or without a range to draw from. Port 0 makes Bindable store the
  // kernel's choice; if even that bind fails, the result is 0.
  int port = 0;
  Bindable(port);
  return port;
}

// Returns a listening socket that the caller must close, or -1 when the port cannot be bound or
// listened on.
int ListenOnLoopback(int port, int receive_buffer) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  // Lets a printer that was switched off bind the same port again while its earlier connections
  // still linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Set before listen, so that the accepted sockets take it and the
  // window the printer offers is as small as its buffer.
  if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

namespace {

// Write callback for cupsRasterOpenIO, with the target string as ctx. Returning the full length
// tells the library that every byte was taken; a smaller number would count as a write error.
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
  // Copying at most one byte less than the array into a zeroed structure keeps the terminating
  // null; a longer path is cut.
  strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// The reply to a request over a connection to host (a local socket's
// path, or 127.0.0.1) and port; takes the request.
ipp_t* Request(const std::string& host, int port, ipp_t* request, const std::string& resource) {
  http_t* http = httpConnect2(host.c_str(), port, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1, 30000, nullptr);
  if (!http) {
    // cupsDoRequest frees the request itself, so it is deleted here just for the path that never
    // gets that far. Callers must not touch the request after either outcome.
    ippDelete(request);
    return nullptr;
  }
  ipp_t* response = cupsDoRequest(http, request, resource.c_str());
  httpClose(http);
  return response;
}

}  // namespace

// Builds a page 80 mm wide whose content depends on the arguments alone, so that the same call
// gives the same page again and another seed gives a distinguishable one.
PixelPage TestPage(unsigned xdpi, unsigned ydpi, unsigned rows, int seed) {
  PixelPage page;
  // 8000 hundredths of a millimetre, with 2540 to the inch: at 180 dpi this is 566 dots, rounded
  // down, held in 71 bytes a line.
  page.width = 8000 * xdpi / 2540;
  page.xdpi = xdpi, page.ydpi = ydpi;
  for (unsigned y = 0; y < rows; y++) {
    std::string line((page.width + 7) / 8, '\0');
    // Rows 0 to 6 stay blank, and so does every third band of 11 rows: ink falls on rows 7 to 21,
    // 33 to 54, 66 to 87 and so on. This gives the page both blank and dense stretches. The bytes
    // of an inked row mix row, column and seed.
    if (y >= 7 && (y / 11) % 3 != 2)
      for (size_t i = 0; i < line.size(); i++)
        line[i] = char(((y + 1) * 2654435761u + i * 40503u + unsigned(seed) * 0x9E3779B9u) >> 13);
    page.lines.push_back(line);
  }
  return page;
}

// Cuts from a full-width line the part that the print head covers, moved to start at bit 0 of the
// result.
std::string PrintArea(const std::string& line, unsigned width, unsigned xdpi, int position) {
  // The area is 512 dots at 180 dpi and 1024 at 360. The width must be at least as large, because
  // the subtraction below is unsigned and would wrap.
  const unsigned area = 512 * xdpi / 180;
  // Position 0 takes the left edge, 2 the right and other values the centre. For 566 dots at 180
  // dpi the centred offset is (566 - 512) / 2 = 27.
  const unsigned offset = position == 0 ? 0 : position == 2 ? width - area : (width - area) / 2;
  std::string out(area / 8, '\0');
  // Dots are packed with the highest bit first. With offset 27, output dot 0 comes from byte 3,
  // mask 0x10, and goes to byte 0, mask 0x80.
  for (unsigned dot = 0; dot < area; dot++)
    if (line[(offset + dot) / 8] & (0x80 >> ((offset + dot) % 8))) out[dot / 8] |= char(0x80 >> (dot % 8));
  return out;
}

std::string CupsRaster(const std::vector<PixelPage>& pages, int position, int media_type) {
  std::vector<Page> raster;
  for (const PixelPage& pixels : pages) {
    // The bytes per line given here, 64 at 180 dpi, must equal the length of what PrintArea
    // returns, 512 / 8 = 64, or header and lines would disagree.
    Page page{MakeHeader(unsigned(pixels.lines.size()), 64 * pixels.xdpi / 180), {}};
    page.header.HWResolution[0] = pixels.xdpi;
    page.header.HWResolution[1] = pixels.ydpi;
    page.header.Margins[0] = tarkel::kPageHeaderLeftMargin;
    page.header.cupsMediaType = unsigned(media_type);
    for (const std::string& line : pixels.lines) page.lines.push_back(PrintArea(line, pixels.width, pixels.xdpi, position));
    raster.push_back(page);
  }
  return WriteRaster(raster);
}

std::string FilterBytes(const std::vector<PixelPage>& pages, const std::string& options) {
  Result r = RunFilter({.options = options, .ppd = PPD_DIR "/tr80.ppd", .input = CupsRaster(pages)});
  if (r.status != 0) Fail("rastertotarkel ended with status " + std::to_string(r.status) + ":\n" + r.Err());
  return r.out;
}

// Runs the picture filter through env, which sets CUPS_SERVERBIN for that process alone. The
// arguments follow the CUPS filter order of job id, user, title, copies and options; with no file
// name after them, the picture comes in on standard input.
std::string PictureBytes(const std::string& serverbin, const std::string& picture, const PictureJob& job) {
  Result r = RunFilter({.ppd = job.ppd,
                        .input = picture,
                        .args = std::vector<std::string>{"CUPS_SERVERBIN=" + serverbin + "/serverbin", DriverFilters()[1],
                                                         "1", "user", "title", job.copies, job.options},
                        .program = "env"});
  if (r.status != 0) Fail("the picture filter ended with status " + std::to_string(r.status) + ":\n" + r.Err());
  return r.out;
}

// Names, in order, the receipts that the stream is made of. With receipts "A" and "B", the stream
// "ABx" gives 0, 1, -1: a final -1 marks a rest that matches none, and an empty stream gives an
// empty list.
std::vector<int> SplitReceipts(const std::string& stream, const std::vector<std::string>& receipts) {
  std::vector<int> found;
  for (size_t at = 0; at < stream.size();) {
    int match = -1;
    // The first match in the list wins, so a receipt that is a prefix of another must come after
    // it. Empty receipts are skipped, as they would match without moving on and the loop would not
    // end.
    for (size_t i = 0; i < receipts.size() && match < 0; i++)
      if (!receipts[i].empty() && stream.compare(at, receipts[i].size(), receipts[i]) == 0) match = int(i);
    found.push_back(match);
    if (match < 0) break;
    at += receipts[size_t(match)].size();
  }
  return found;
}

SocketPrinter::SocketPrinter(int port, int chunk, int pause_ms, int receive_buffer)
    : port_(port), chunk_(chunk), pause_ms_(pause_ms), receive_buffer_(receive_buffer) {
  // Started in the body, once the members are initialised, because Serve reads them at once from
  // the other thread.
  thread_ = std::thread([this] { Serve(); });
  Apply([] {});  // listening before the test goes on
}

SocketPrinter::~SocketPrinter() {
  // Serve looks at the flag once a round, and its polls and idle sleeps last 10 ms at most, so the
  // join waits for little more than one pause_ms_. Serve closes its sockets before it returns.
  stop_ = true;
  thread_.join();
}

std::string SocketPrinter::Received() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string all;
  for (const std::string& bytes : connections_) all += bytes;
  return all;
}

// Returns a copy made under the lock, since Serve goes on appending. Each accepted connection has
// its entry, even one that sent nothing.
std::vector<std::string> SocketPrinter::Connections() {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

int SocketPrinter::connections() {
  std::lock_guard<std::mutex> lock(mutex_);
  return int(connections_.size());
}

// Changes the printer's settings and waits until its thread has acted on
// them.
void SocketPrinter::Apply(const std::function<void()>& change) {
  std::unique_lock<std::mutex> lock(mutex_);
  change();
  const unsigned wanted = ++changes_;
  // The wait releases the mutex, without which Serve could neither read the settings nor raise
  // applied_. The comparison is >= because one round of Serve may cover several callers' changes
  // at once.
  changed_.wait(lock, [&] { return applied_ >= wanted; });
}

// Stops listening and ends an open connection, by a reset or an orderly close. What was received
// so far stays in connections_.
void SocketPrinter::SwitchOff(bool reset) {
  Apply([&] { on_ = false, reset_ = reset; });
}

void SocketPrinter::SwitchOn() {
  Apply([&] { on_ = true; });
}

// The count is of bytes within one connection, not over all of them. It works once, as Serve sets
// it back to 0, which means no drop. Unlike SwitchOff, this does not wait for the thread.
void SocketPrinter::DropAt(size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  drop_at_ = bytes;
}

void SocketPrinter::Stall(bool stalled) {
  std::lock_guard<std::mutex> lock(mutex_);
  stalled_ = stalled;
  // An explicit stall or release replaces a stall still pending from StallAt, which would
  // otherwise set in later.
  stall_at_ = 0;
}

void SocketPrinter::StallAt(size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  stall_at_ = bytes;
}

// The printer's one thread: listens while on, takes a connection at a time
// and reads it as the settings say.
void SocketPrinter::Serve() {
  int listener = -1, fd = -1;
  std::vector<char> buffer(size_t(chunk_ > 0 ? chunk_ : 1));
  // Ends the connection: a reset (SO_LINGER 0) or an orderly close.
  auto hang_up = [&](bool reset) {
    if (reset) {
      // Lingering switched on with a time of zero makes close discard unsent data and send a reset
      // instead of the normal end of stream.
      struct linger now = {1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    close(fd);
    fd = -1;
  };
  while (!stop_) {
    bool on, reset, stalled;
    size_t drop_at, got = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // While a connection is open, the last entry of connections_ is its own, because Serve adds
      // one at each accept and handles one connection at a time.
      if (fd >= 0) got = connections_.back().size();
      // The pending stall becomes a lasting one and is cleared, so that Stall(false) can resume
      // reading without stalling again at the same count.
      if (stall_at_ && got >= stall_at_) stalled_ = true, stall_at_ = 0;
      on = on_, reset = reset_, stalled = stalled_, drop_at = drop_at_;
    }
    if (!on) {
      if (fd >= 0) hang_up(reset);
      if (listener >= 0) close(listener);
      listener = -1;
    } else if (listener < 0) {
      listener = ListenOnLoopback(port_, receive_buffer_);
      if (listener < 0) Fail("cannot listen on port " + std::to_string(port_));
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Raised after the listener has been opened or closed: done earlier, the constructor could
      // return and a test connect before the port listens.
      applied_ = changes_;
      changed_.notify_all();
    }
    if (listener < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (fd < 0) {
      struct pollfd wait = {listener, POLLIN, 0};
      // The short timeout brings the loop back to stop_ and the settings even when nobody
      // connects.
      if (poll(&wait, 1, 10) <= 0) continue;
      fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      connections_.emplace_back();
      continue;
    }
    // The previous round's read stopped exactly at the limit, so the sender sees the reset after
    // that many bytes were taken. Clearing drop_at_ lets the next connection, perhaps a retry, go
    // through.
    if (drop_at && got >= drop_at) {
      hang_up(true);
      std::lock_guard<std::mutex> lock(mutex_);
      drop_at_ = 0;
      continue;
    }
    // A stalled printer keeps the connection open but reads nothing: data piles up in the socket
    // buffers until the sender can write no more.
    if (stalled) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    struct pollfd wait = {fd, POLLIN, 0};
    if (poll(&wait, 1, 10) <= 0) continue;
    size_t want = buffer.size();
    // Reads are cut short so as not to pass a limit. With chunks of 4096, a drop at 10000 and 8192
    // received, this one takes at most 1808 bytes.
    if (drop_at) want = std::min(want, drop_at - got);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Uses the member itself rather than a copy from the start of the round, as StallAt may have
      // been called during the poll.
      if (stall_at_ > got) want = std::min(want, stall_at_ - got);
    }
    const ssize_t n = read(fd, buffer.data(), want);
    // Zero is the sender's orderly end and a negative value an error such as a reset. Both finish
    // this connection but keep its bytes, and the next round accepts another.
    if (n <= 0) {
      close(fd);
      fd = -1;
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      connections_.back().append(buffer.data(), size_t(n));
    }
    // Sets the printer's pace: chunks of 100 bytes with a pause of 50 ms take in at most 2000
    // bytes a second.
    if (pause_ms_) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms_));
  }
  if (fd >= 0) close(fd);
  if (listener >= 0) close(listener);
}

std::string PwgRaster(const std::vector<PixelPage>& pages) {
  std::string stream;
  cups_raster_t* ras = cupsRasterOpenIO(AppendToString, &stream, CUPS_RASTER_WRITE_PWG);
  for (const PixelPage& page : pages) {
    cups_page_header2_t header;
    memset(&header, 0, sizeof header);
    const unsigned height = unsigned(page.lines.size());
    // PWG sizes are in hundredths of a millimetre: 566 dots at 180 dpi become 7986.
    pwg_media_t* media = pwgMediaForSize(int(page.width * 2540 / page.xdpi), int(height * 2540 / page.ydpi));
    cupsRasterInitPWGHeader(&header, media, "black_1", int(page.xdpi), int(page.ydpi), "one-sided", nullptr);
    // The page's own dot counts replace those derived from the media size, which rounding can make
    // smaller: 7986 at 180 dpi gives back 565 dots, not 566.
    header.cupsWidth = page.width;
    header.cupsHeight = height;
    header.cupsBytesPerLine = (page.width + 7) / 8;
    header.PageSize[0] = page.width * 72 / page.xdpi;
    header.PageSize[1] = height * 72 / page.ydpi;
    cupsRasterWriteHeader2(ras, &header);
    std::string line;
    for (const std::string& text : page.lines) {
      line = text;
      // The raster library takes whole lines of cupsBytesPerLine, so a shorter line is filled up
      // with white and a longer one cut.
      line.resize(header.cupsBytesPerLine, '\0');
      cupsRasterWritePixels(ras, reinterpret_cast<unsigned char*>(line.data()), unsigned(line.size()));
    }
  }
  // Closed before the stream is returned, since the library writes through AppendToString into
  // this local string.
  cupsRasterClose(ras);
  return stream;
}

// The caller owns the request until it passes it to Submit, which takes the resource path from the
// printer-uri set here. ippNewRequest has already put the charset and language first, where IPP
// wants them.
ipp_t* PrintJobRequest(int port, const std::string& printer, const std::string& user, const std::string& format) {
  const std::string uri = "ipp://127.0.0.1:" + std::to_string(port) + "/ipp/print/" + printer;
  ipp_t* request = ippNewRequest(IPP_OP_PRINT_JOB);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, user.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, format.c_str());
  return request;
}

ipp_t* PwgPrintJobRequest(int port, const std::string& printer, const std::string& user, unsigned rows) {
  ipp_t* request = PrintJobRequest(port, printer, user, "image/pwg-raster");
  ippAddResolution(request, IPP_TAG_JOB, "printer-resolution", IPP_RES_PER_INCH, 180, 180);
  ipp_t* size = ippNew();
  ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "x-dimension", 8000);
  // Rounded up, so that the page is not a row short: 100 rows give 1412, while 1411 would convert
  // back to 99 rows.
  ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "y-dimension", int((rows * 2540 + 179) / 180));
  ipp_t* media = ippNew();
  ippAddCollection(media, IPP_TAG_ZERO, "media-size", size);
  ippAddCollection(request, IPP_TAG_JOB, "media-col", media);
  // Collections are reference counted: adding one to its parent took a reference, so these calls
  // release just the local ones.
  ippDelete(size), ippDelete(media);
  return request;
}

// Sends the request with its document and takes ownership of the request on every path. Unlike
// cupsDoRequest in Request, cupsSendRequest does not free it.
Submission Submit(int port, ipp_t* request, const std::string& document) {
  Submission result;
  ipp_attribute_t* uri = ippFindAttribute(request, "printer-uri", IPP_TAG_URI);
  char scheme[32], userpass[32], host[256], resource[256];
  int uri_port;
  httpSeparateURI(HTTP_URI_CODING_ALL, ippGetString(uri, 0, nullptr), scheme, sizeof scheme, userpass, sizeof userpass,
                  host, sizeof host, &uri_port, resource, sizeof resource);
  http_t* http = httpConnect2("127.0.0.1", port, nullptr, AF_INET, HTTP_ENCRYPTION_IF_REQUESTED, 1, 30000, nullptr);
  if (!http) {
    ippDelete(request);
    result.status = "no connection";
    return result;
  }
  ipp_t* response = nullptr;
  // The length is the whole body's: the IPP message and the document.
  if (cupsSendRequest(http, request, resource, ippLength(request) + document.size()) == HTTP_STATUS_CONTINUE &&
      (document.empty() || cupsWriteRequestData(http, document.data(), document.size()) == HTTP_STATUS_CONTINUE))
    response = cupsGetResponse(http, resource);
  // CUPS keeps the last error per thread, so it is read before further CUPS calls can replace it.
  // It also covers a failed send, where response stays null.
  result.status = ippErrorString(cupsLastError());
  result.message = cupsLastErrorString();
  // The successful statuses up to this one include those for ignored or conflicting attributes,
  // with which a job is still created. Otherwise job_id keeps its initial value.
  if (response && cupsLastError() <= IPP_STATUS_OK_CONFLICTING)
    result.job_id = ippGetInteger(ippFindAttribute(response, "job-id", IPP_TAG_INTEGER), 0);
  ippDelete(response);
  ippDelete(request);
  httpClose(http);
  return result;
}

AppServer::AppServer()
    : filter_dir(std::filesystem::path(FilterPath()).parent_path().string()), state_dir(dir.path() + "/run") {
  for (const char* sub : {"run", "spool", "out"}) std::filesystem::create_directories(dir.path() + "/" + sub);
  // The scheduler's backends, run as another user, read and write here.
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  // Set explicitly because the mode that create_directories gives is narrowed by the umask, while
  // this call's is not.
  std::filesystem::permissions(dir.path() + "/out", std::filesystem::perms(0777));
}

AppServer::~AppServer() { Stop(); }

std::string AppServer::Log() const { return ReadFile(dir.path() + "/log.txt"); }

// Describes how the server stands and gives its log, with each run of progress lines folded into
// its last: five in a row become "(4 progress lines)" and the fifth. After Stop or Kill the state
// reads "not started", as pid is then -1.
std::string AppServer::FailureReport() {
  std::string report = "server: ";
  siginfo_t info = {};
  if (pid <= 0) report += "not started\n";
  else if (!ProcessEnded(pid, &info)) report += "still running\n";
  else if (info.si_code == CLD_EXITED) report += "exited with status " + std::to_string(info.si_status) + "\n";
  else report += std::string("ended by ") + strsignal(info.si_status) + "\n";
  std::istringstream log(Log());
  std::string line, progress;
  int dropped = 0;
  report += "log:\n";
  while (std::getline(log, line)) {
    if (line.find("% complete...") != std::string::npos) {
      if (!progress.empty()) dropped++;
      progress = line;
      continue;
    }
    if (!progress.empty()) {
      if (dropped) report += "  (" + std::to_string(dropped) + " progress lines)\n";
      report += progress + "\n";
      progress.clear(), dropped = 0;
    }
    report += line + "\n";
  }
  // A log that ends amid progress lines has no later line to flush the last run, so it is written
  // here.
  if (dropped) report += "  (" + std::to_string(dropped) + " progress lines)\n";
  if (!progress.empty()) report += progress + "\n";
  return report;
}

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
                                   "-o", "config-file=/dev/null",
                                   // The stand-in printers answer no status query: the
                                   // tests of the status (app_status_test.cpp) turn it on.
                                   "-o", "printer-status=off"};
  // The caller's options come after the defaults, so that a test can give its own value for one of
  // them.
  for (const std::string& option : options) args.insert(args.end(), {"-o", option});
  Launch(args, false);
}

void AppServer::StartByHand(const std::string& state, const std::vector<std::string>& options) {
  // Set before Launch, which derives SNAP_COMMON and the expected socket path from it. Passing the
  // folder of an earlier server lets a new one find its saved state.
  state_dir = state;
  port = FreePort();
  std::vector<std::string> args = {program, "server", "-o", "log-file=-"};
  // Here the caller's options precede the harness's own, the reverse of Start. No spool folder is
  // given, which leaves it to TMPDIR, and the log goes to standard error, which Launch redirects
  // to the file that Log reads.
  for (const std::string& option : options) args.insert(args.end(), {"-o", option});
  args.insert(args.end(), {"-o", "server-port=" + std::to_string(port), "-o", "listen-hostname=" + address,
                           "-o", "ppd-directory=" + ppd_dir, "-o", "config-file=/dev/null", "-o",
                           "filter-directory=" + filter_dir});
  Launch(args, true);
}

void AppServer::Launch(std::vector<std::string> args, bool log_to_stderr) {
  args.insert(args.begin(), launcher.begin(), launcher.end());
  // PAPPL keeps its local socket and saved state where SNAP_COMMON says,
  // and its default spool folder in TMPDIR.
  const std::string snap = "SNAP_COMMON=" + state_dir, tmp = "TMPDIR=" + dir.path();
  const std::string log = dir.path() + "/log.txt";
  pid = fork();
  if (pid == 0) {
    // Makes the child leader of a new session and process group, so that the filters it starts can
    // be ended together with it in Kill.
    setsid();
    putenv(const_cast<char*>(snap.c_str()));
    putenv(const_cast<char*>(tmp.c_str()));
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0), dup2(null, 1);
    // Appending keeps the lines of a server that ran before this one in the same folder.
    if (log_to_stderr) dup2(open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644), 2);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached when the program could not be executed. _exit leaves out the exit handlers and
    // buffered output that the child inherited from the test process.
    _exit(127);
  }
  const std::string socket_path = LocalSocket();
  // 200 rounds of 25 ms allow about five seconds; a process that ends earlier breaks off the wait.
  for (int i = 0; i < 200; i++) {
    // Ready once it answers on its local socket (the last it listens on,
    // after loading the saved state; a server before it may have left the
    // file) and, but for a server in a network of its own, on its port.
    if (Connectable(socket_path) && (!launcher.empty() || Connectable(port))) return;
    if (ProcessEnded(pid)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  Fail("the printer application did not start");
}

bool AppServer::Running() const { return pid > 0 && !ProcessEnded(pid); }

double AppServer::Stop(double seconds) {
  if (pid <= 0) return 0;
  const double took = StopProcess(pid, seconds);
  // Forgetting the pid makes a second Stop, such as the destructor's, do nothing, and keeps a
  // number the system may reuse from being signalled.
  pid = -1;
  return took;
}

void AppServer::Kill() {
  if (pid <= 0) return;
  // The server's process group: the filters it started end with it.
  KillProcess(pid);
  pid = -1;
}

std::string AppServer::RenderedPage(const std::string& path, const std::string& screenshot,
                                    const std::string& script) const {
  std::filesystem::create_directories(std::filesystem::path(screenshot).parent_path());
  std::vector<std::string> args = {WEB_PAGE_SCRIPT, "http://127.0.0.1:" + std::to_string(port) + path, screenshot,
                                   "root", "any password"};
  // Inserted right after the script's own path, which puts the option before the positional
  // arguments.
  if (!script.empty()) args.insert(args.begin() + 1, {"--run", script});
  // Debian's python3 with its python3-selenium, whatever python3 PATH finds.
  FilterRun chromium({.args = args, .program = "/usr/bin/python3"});
  Result r = chromium.Wait(120);
  if (r.status != 0) Fail("headless Chromium did not show " + path + ":\n" + r.Err());
  return r.out;
}

// Must give the path that the server itself derives from the environment set in Launch: under
// SNAP_COMMON for root, otherwise under TMPDIR with the user id in the name, such as
// tarkel-printer-app1000.sock.
std::string AppServer::LocalSocket() const {
  if (getuid() == 0) return state_dir + "/tarkel-printer-app.sock";
  return dir.path() + "/tarkel-printer-app" + std::to_string(getuid()) + ".sock";
}

std::string AppServer::Uri(const std::string& printer, bool local) const {
  std::string host = address + ":" + std::to_string(port);
  if (local) {
    std::string path = LocalSocket();
    host.clear();
    // A slash would end the host part of the URI, so /tmp/a.sock is written as %2Ftmp%2Fa.sock.
    for (char c : path) host += c == '/' ? std::string("%2F") : std::string(1, c);
  }
  return "ipp://" + host + (printer.empty() ? "/ipp/system" : "/ipp/print/" + printer);
}

Result AppServer::Ipptool(const std::string& uri, const std::string& test,
                               const std::map<std::string, std::string>& vars, const std::string& file) {
  const std::string path = dir.Write("request.test", test);
  // The options ask for a test report with all attributes shown; JobState, PrinterReasons and
  // IntegerAttribute search that text.
  std::vector<std::string> args = {"-tv"};
  // Each variable becomes available to the test as $name; $uri comes from ipptool itself, out of
  // the URI argument.
  for (const auto& [name, value] : vars) args.insert(args.end(), {"-d", name + "=" + value});
  if (!file.empty()) args.insert(args.end(), {"-f", file});
  args.insert(args.end(), {uri, path});
  return RunFilter({.args = args, .program = "ipptool"});
}

Result AppServer::CreatePrinter(const std::string& system_uri, const std::string& name, const std::string& driver,
                                const std::string& device_uri) {
  // The STATUS line makes ipptool exit with an error for other answers, which is how AddPrinter
  // notices a refusal.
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
  if (r.status != 0) Fail("Create-Printer " + name + " failed:\n" + r.out);
  return r.status == 0;
}

bool AppServer::AddFolderPrinter(const std::string& name, const std::string& folder) {
  std::filesystem::create_directories(dir.path() + "/out/" + folder);
  return AddPrinter(name, "tarkel_tr80", "file://" + dir.path() + "/out/" + folder);
}

// The body follows charset, language and target URI, the order IPP requires of a request's first
// attributes. Its lines must end in a newline, or the closing brace would join the last one.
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

std::string AppServer::JobState(const std::string& printer, int job_id) {
  const std::string out = JobAttributes(printer, job_id);
  // Including the type keeps the search from stopping at job-state-reasons. The rest of that line
  // is the result, such as "completed"; without a match it is empty.
  const std::string key = "job-state (enum) = ";
  size_t at = out.find(key);
  if (at == std::string::npos) return "";
  return out.substr(at + key.size(), out.find('\n', at) - at - key.size());
}

std::string AppServer::PrintedInto(const std::string& folder) const {
  std::string bytes;
  // Polls for about ten seconds until the bytes end in 1B 40, then returns what was last read,
  // complete or not. Each round keeps the last file listed, so the folder should hold one file.
  for (int i = 0; i < 200 && !EndsWith(bytes, "\x1B\x40"); i++) {
    for (const auto& entry : std::filesystem::directory_iterator(dir.path() + "/out/" + folder))
      bytes = ReadFile(entry.path());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return bytes;
}

std::string AppServer::WaitForJob(const std::string& printer, int job_id, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::string state;
  // A state that cannot be read counts as unfinished. After the time limit the last state seen is
  // returned, so callers must compare it rather than assume that the job ended.
  while ((state = JobState(printer, job_id)) != "completed" && state != "canceled" && state != "aborted" &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return state;
}

std::map<int, JobInfo> AppServer::Jobs(const std::string& printer) {
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOBS);
  const std::string uri = "ipp://localhost/ipp/print/" + printer;
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
  static const char* const wanted[] = {"job-id", "job-state", "job-state-reasons", "job-state-message",
                                       "job-impressions-completed"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 5, nullptr, wanted);
  std::map<int, JobInfo> jobs;
  ipp_t* response = Request(LocalSocket(), 0, request, "/ipp/print/" + printer);
  int id = 0;
  // A failed request leaves response null, for which there is no first attribute, and the map
  // comes back empty.
  for (ipp_attribute_t* attr = ippFirstAttribute(response); attr; attr = ippNextAttribute(response)) {
    const char* name = ippGetName(attr);
    // A nameless entry separates one job's attributes from the next. Resetting id keeps values
    // from being credited to the previous job; those that come before a job-id are ignored.
    if (!name) {
      id = 0;
      continue;
    }
    char value[1024];
    ippAttributeString(attr, value, sizeof value);
    const std::string key = name;
    if (key == "job-id") id = ippGetInteger(attr, 0);
    else if (id && key == "job-state") jobs[id].state = value;
    else if (id && key == "job-state-reasons") jobs[id].reasons = value;
    else if (id && key == "job-state-message") jobs[id].message = value;
    else if (id && key == "job-impressions-completed") jobs[id].impressions_completed = ippGetInteger(attr, 0);
  }
  ippDelete(response);
  return jobs;
}

std::map<int, JobInfo> AppServer::WaitForJobs(const std::string& printer, const std::vector<int>& ids, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    std::map<int, JobInfo> jobs = Jobs(printer);
    bool ended = true;
    for (int id : ids) {
      // Indexing adds an empty entry for an id the server did not list. It counts as unfinished,
      // and the returned map holds every id asked for. With no ids, the first query's answer is
      // returned at once.
      const std::string& state = jobs[id].state;
      ended = ended && (state == "completed" || state == "canceled" || state == "aborted");
    }
    if (ended || std::chrono::steady_clock::now() > end) return jobs;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string AppServer::PrinterReasons(const std::string& printer) {
  const std::string out = PrinterAttributes(printer, "printer-state,printer-state-reasons");
  // The bracket is left open because the type shown differs between one value and a set. The
  // result is the line from the attribute's name on, not the bare value.
  const std::string key = "printer-state-reasons (";
  size_t at = out.find(key);
  return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
}

// Gives 0 for a missing attribute as well as for a value of 0. The first occurrence counts, and a
// name that ends a longer one matches there too: "impressions" would be found in
// "job-impressions".
int IntegerAttribute(const std::string& out, const std::string& name) {
  const std::string key = name + " (integer) = ";
  size_t at = out.find(key);
  return at == std::string::npos ? 0 : atoi(out.c_str() + at + key.size());
}

bool HasLineMatching(const std::string& text, const std::string& pattern) {
  regex_t compiled;
  // REG_NEWLINE lets ^ and $ match at each line's ends and keeps a dot from crossing them, so the
  // pattern is tried line by line.
  if (regcomp(&compiled, pattern.c_str(), REG_EXTENDED | REG_NOSUB | REG_NEWLINE) != 0) {
    harness::Fail("bad regular expression: " + pattern);
    return false;
  }
  const bool found = regexec(&compiled, text.c_str(), 0, nullptr, 0) == 0;
  regfree(&compiled);
  return found;
}
