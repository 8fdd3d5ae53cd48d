// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0

#include "device/socket_device.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "pappl/symbols.h"
#include "job/print_queue.h"
#include "device/printer_state.h"
#include "printer_status.h"

namespace {

constexpr int kConnectMilliseconds = 5000;
// What the kernel holds for the printer beyond what the printer took: far
// more than a printer's speed needs, and little enough that a cancel
// still finds most of a long receipt in the filter, where it can end it.
constexpr int kSendBuffer = 65536;
// A printer that acknowledges nothing for this many retransmissions or
// unanswered zero-window probes in a row (some ten seconds) has gone.
constexpr int kUnansweredTries = 6;

// One printer's connection: opened when the first byte is to go, kept
// while jobs wait for the printer, closed once none does (PrinterLink),
// opened again when found dead.
struct Connection {
  std::string host;
  int port = 0;
  int fd = -1;
  int error = 0;         // the first failure since it was opened
  size_t written = 0;    // bytes handed to the connection since it was opened
  size_t acked = 0;      // of them, acknowledged when the attempt began
};

// The connections that are the application's, so that a device of PAPPL's
// is never taken for one.
std::mutex connections_mutex;
std::set<const Connection*> connections;

Connection* ConnectionOf(pappl_device_t* device) {
  auto* connection = static_cast<Connection*>(papplDeviceGetData(device));
  std::lock_guard<std::mutex> lock(connections_mutex);
  return connections.count(connection) ? connection : nullptr;
}

struct tcp_info TcpInfo(int fd) {
  struct tcp_info info = {};
  socklen_t length = sizeof info;
  getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length);
  return info;
}

// Bytes the printer's TCP has acknowledged since the connection opened:
// those handed to it less those the kernel still holds for the printer.
size_t BytesAcked(const Connection& c) {
  int unacknowledged = 0;
  if (c.fd < 0 || ioctl(c.fd, SIOCOUTQ, &unacknowledged) != 0) return 0;
  return c.written > size_t(unacknowledged) ? c.written - size_t(unacknowledged) : 0;
}

void Disconnect(Connection& c) {
  if (c.fd >= 0) close(c.fd);
  c.fd = -1;
}

// Notes the first failure of the connection; later ones follow from it.
int Fail(Connection& c, int error) {
  if (!c.error) c.error = error ? error : EIO;
  return c.error;
}

// A connection's failure in words; ESHUTDOWN marks a send cut off because
// the server stops.
std::string ErrorText(int error) {
  return error == ESHUTDOWN ? "the printer application is stopping" : strerror(error);
}

// Connects to the printer within kConnectMilliseconds; false with the
// reason in why.  A dead printer is noticed while idle too: keepalive
// probes after 10 s without traffic.
bool Connect(Connection& c, std::string& why) {
  Disconnect(c);
  c.error = 0;
  c.written = 0;
  const std::string port = std::to_string(c.port);
  http_addrlist_t* list = httpAddrGetList(c.host.c_str(), AF_UNSPEC, port.c_str());
  if (!list) {
    why = "Unable to look up " + c.host + ": " + cupsLastErrorString();
    return false;
  }
  int error = ETIMEDOUT;
  for (http_addrlist_t* addr = list; addr && c.fd < 0; addr = addr->next) {
    const int fd = socket(httpAddrFamily(&addr->addr), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      error = errno;
      continue;
    }
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr->addr), socklen_t(httpAddrLength(&addr->addr))) != 0 &&
        errno != EINPROGRESS) {
      error = errno;
      close(fd);
      continue;
    }
    struct pollfd wait = {fd, POLLOUT, 0};
    int ready;
    while ((ready = poll(&wait, 1, kConnectMilliseconds)) < 0 && errno == EINTR) {
    }
    int result = ready == 0 ? ETIMEDOUT : ready < 0 ? errno : 0;
    socklen_t length = sizeof result;
    if (ready > 0) getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &length);
    if (result) {
      error = result;
      close(fd);
      continue;
    }
    c.fd = fd;
  }
  httpAddrFreeList(list);
  if (c.fd < 0) {
    why = strerror(error);
    return false;
  }
  const int on = 1, idle = 10, interval = 2, count = 3;
  setsockopt(c.fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(c.fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(c.fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(c.fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  // Each band goes at once: the printer prints as it gets them.
  setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return true;
}

// True while the connection can still take a job: no error, no reset, no
// end of stream from the printer.  What the printer sent (status bytes)
// stays for whoever reads it.
bool Alive(Connection& c) {
  if (c.fd < 0 || c.error) return false;
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error) {
    Fail(c, error);
    return false;
  }
  struct pollfd state = {c.fd, POLLIN | POLLRDHUP, 0};
  if (poll(&state, 1, 0) > 0) {
    if (state.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) return false;
    char byte;
    if ((state.revents & POLLIN) && recv(c.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return false;
  }
  return true;
}

// True when the printer has stopped answering while data waits for it.
bool Unanswered(const Connection& c) {
  const struct tcp_info info = TcpInfo(c.fd);
  return info.tcpi_retransmits >= kUnansweredTries || info.tcpi_probes >= kUnansweredTries;
}

// While the job waits on the printer: false, with the connection failed,
// once it broke, the printer stopped answering, or the server's stop
// leaves no more time.
bool StillSending(Connection& c) {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error) Fail(c, error);
  else if (Unanswered(c)) Fail(c, ETIMEDOUT);
  else if (StopGraceOver()) Fail(c, ESHUTDOWN);
  return !c.error;
}

// PAPPL's device callbacks.

bool OpenSocket(pappl_device_t* device, const char* uri, const char*) {
  char scheme[32], userpass[256], host[256], resource[256];
  int port = 0;
  if (httpSeparateURI(HTTP_URI_CODING_ALL, uri, scheme, sizeof scheme, userpass, sizeof userpass, host, sizeof host,
                      &port, resource, sizeof resource) < HTTP_URI_STATUS_OK ||
      !*host) {
    papplDeviceError(device, "Bad printer address '%s'.", uri);
    return false;
  }
  auto* connection = new Connection;
  connection->host = host;
  connection->port = port > 0 ? port : 9100;
  {
    std::lock_guard<std::mutex> lock(connections_mutex);
    connections.insert(connection);
  }
  papplDeviceSetData(device, connection);
  return true;
}

void CloseSocket(pappl_device_t* device) {
  Connection* connection = ConnectionOf(device);
  if (!connection) return;
  Disconnect(*connection);
  {
    std::lock_guard<std::mutex> lock(connections_mutex);
    connections.erase(connection);
  }
  delete connection;
  papplDeviceSetData(device, nullptr);
}

ssize_t ReadSocket(pappl_device_t* device, void* buffer, size_t bytes) {
  Connection* c = ConnectionOf(device);
  if (!c || c->fd < 0) return -1;
  struct pollfd wait = {c->fd, POLLIN, 0};
  if (poll(&wait, 1, 10000) <= 0) return -1;
  ssize_t count;
  while ((count = recv(c->fd, buffer, bytes, 0)) < 0 && errno == EINTR) {
  }
  return count;
}

// Sends every byte, or none more once the connection has failed: the rest
// of a job never goes to a printer that lost its beginning.  A device
// opened for a moment (Identify) connects on its first write.
ssize_t WriteSocket(pappl_device_t* device, const void* buffer, size_t bytes) {
  Connection* c = ConnectionOf(device);
  if (!c) return -1;
  std::string why;
  if (c->fd < 0 && !c->error && !Connect(*c, why)) {
    papplDeviceError(device, "Unable to connect to the printer at %s:%d: %s", c->host.c_str(), c->port, why.c_str());
    Fail(*c, ECONNREFUSED);
  }
  const char* at = static_cast<const char*>(buffer);
  for (size_t left = bytes; left > 0;) {
    if (c->error || c->fd < 0) {
      errno = c->error ? c->error : ENOTCONN;
      return -1;
    }
    const ssize_t sent = send(c->fd, at, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      at += sent, left -= size_t(sent);
      c->written += size_t(sent);
      continue;
    }
    if (sent < 0 && errno != EAGAIN && errno != EINTR) {
      Fail(*c, errno);
      continue;
    }
    // The printer's buffer is full: wait, as long as it answers.
    struct pollfd wait = {c->fd, POLLOUT, 0};
    poll(&wait, 1, 200);
    if (Unanswered(*c)) Fail(*c, ETIMEDOUT);
    else if (StopGraceOver()) Fail(*c, ESHUTDOWN);
  }
  return ssize_t(bytes);
}

bool IsSocketJob(pappl_job_t* job) {
  const char* uri = papplPrinterGetDeviceURI(papplJobGetPrinter(job));
  return uri && strncmp(uri, "socket:", 7) == 0;
}

}  // namespace

ssize_t ReadFromPrinter(pappl_device_t* device, void* buffer, size_t bytes, int milliseconds) {
  Connection* c = ConnectionOf(device);
  if (!c || c->error) return -1;
  if (c->fd < 0) return 0;
  struct pollfd wait = {c->fd, POLLIN, 0};
  int ready;
  while ((ready = poll(&wait, 1, milliseconds)) < 0 && errno == EINTR) {
  }
  if (ready == 0) return 0;
  ssize_t count;
  while ((count = recv(c->fd, buffer, bytes, MSG_DONTWAIT)) < 0 && errno == EINTR) {
  }
  if (count > 0) return count;
  if (count < 0 && errno == EAGAIN) return 0;
  Fail(*c, count == 0 ? ECONNRESET : errno);  // the printer closed its side, or the connection broke
  return -1;
}

// PAPPL's own device schemes.  PAPPL adds them when a device is first
// opened unless a scheme was added before, and a scheme cannot be added
// twice: to be the socket:// device, the application adds its own first
// and then PAPPL's, with the functions PAPPL itself calls (exported by
// libpappl 1.3, listed in its Debian symbols file).  A PAPPL without them
// is refused at the server's start (pappl/checks.cpp).
void AddDeviceSchemes() {
  papplDeviceAddScheme("socket", PAPPL_DEVTYPE_SOCKET, nullptr, OpenSocket, CloseSocket, ReadSocket, WriteSocket,
                       nullptr, nullptr);
  using Add = void (*)();
  for (PapplSymbol scheme :
       {PapplSymbol::kDeviceAddFileScheme, PapplSymbol::kDeviceAddNetworkSchemes, PapplSymbol::kDeviceAddUSBScheme})
    if (const Add add = PapplFunction<Add>(scheme)) add();
}

PrinterLink::PrinterLink(pappl_job_t* job, pappl_device_t* device)
    : job_(job), device_(device), socket_(IsSocketJob(job) && ConnectionOf(device)) {}

bool PrinterLink::WaitForPrinter() {
  taken_ = 0;
  failure_.clear();
  if (!socket_) return true;
  watch_.reset();
  Readiness ready;
  do {
    if (!Reach()) return false;
    if ((ready = WaitUntilReady(job_, device_)) == Readiness::kStopped) return false;
  } while (ready == Readiness::kLost);
  Connection& c = *ConnectionOf(device_);
  if (ready == Readiness::kReady) {
    const auto& on = printer_status::kAutomaticStatusOn;
    const int fd = fcntl(c.fd, F_DUPFD_CLOEXEC, 0);
    if (fd >= 0 && papplDeviceWrite(device_, on, sizeof on) == ssize_t(sizeof on)) {
      papplDeviceFlush(device_);
      watch_ = std::make_unique<StatusWatch>(job_, fd);
    } else if (fd >= 0) {
      close(fd);
    }
  }
  // What went before (the questions) is no part of the job.
  c.acked = c.written;
  return true;
}

// The connection ends with the last job that waits for the printer, as a
// CUPS socket backend's ends with its job: a receipt printer takes one
// connection at a time, and another till or a CUPS queue on another
// machine waits until this one is closed.  What the printer sent (late
// answers) is read first, so that the close is an orderly one.
PrinterLink::~PrinterLink() {
  watch_.reset();
  if (!socket_ || JobWaitsFor(papplJobGetPrinter(job_), papplJobGetID(job_))) return;
  Connection* c = ConnectionOf(device_);
  if (!c || c->fd < 0) return;
  char unread[256];
  while (recv(c->fd, unread, sizeof unread, MSG_DONTWAIT) > 0) {
  }
  Disconnect(*c);
  papplLogJob(job_, PAPPL_LOGLEVEL_DEBUG, "No other job waits for the printer: its connection is closed.");
}

bool PrinterLink::Reach() {
  Connection& c = *ConnectionOf(device_);
  pappl_printer_t* printer = papplJobGetPrinter(job_);
  bool waited = false;
  for (;;) {
    if (Alive(c)) break;
    if (c.fd >= 0) {
      papplLogJob(job_, PAPPL_LOGLEVEL_INFO, "The printer's connection was lost (%s): opening a new one.",
                  c.error ? ErrorText(c.error).c_str() : "closed by the printer");
      Disconnect(c);
    }
    std::string why;
    if (Connect(c, why)) break;
    if (!waited) {
      papplLogJob(job_, PAPPL_LOGLEVEL_WARN, "Unable to connect to the printer at %s:%d: %s; waiting for it.",
                  c.host.c_str(), c.port, why.c_str());
      papplPrinterSetReasons(printer, PAPPL_PREASON_OFFLINE, PAPPL_PREASON_NONE);
      waited = true;
    }
    papplJobSetMessage(job_, "Waiting for the printer at %s:%d: %s", c.host.c_str(), c.port, why.c_str());
    // Once a second, as long as the job and the server go on.
    for (int tenth = 0; tenth < 10; tenth++) {
      if (papplJobIsCanceled(job_) || ServerStopping()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  if (papplPrinterGetReasons(printer) & PAPPL_PREASON_OFFLINE)
    papplPrinterSetReasons(printer, PAPPL_PREASON_NONE, PAPPL_PREASON_OFFLINE);
  if (waited) {
    papplLogJob(job_, PAPPL_LOGLEVEL_INFO, "The printer at %s:%d is back.", c.host.c_str(), c.port);
    papplJobSetMessage(job_, "Printing.");
  }
  return true;
}

void PrinterLink::NoteWriteFailure(const std::string& why) {
  if (failure_.empty()) failure_ = why;
}

namespace {

// The printer has the job's bytes: waits until it says it has printed
// them (its answer to GS r), as long as the connection lasts, the job is
// not canceled and the server does not stop.  A connection that ends
// first fails: the printer may have lost what it had not printed yet.
void WaitUntilPrinted(pappl_job_t* job, StatusWatch& watch, Connection& c) {
  for (;;) {
    switch (watch.JobEnd()) {
      case StatusWatch::End::kPrinted: return;
      case StatusWatch::End::kSilent:
        papplLogJob(job, PAPPL_LOGLEVEL_DEBUG, "The printer gives GS r no answer: the job is taken as printed.");
        return;
      case StatusWatch::End::kLost:
        papplLogJob(job, PAPPL_LOGLEVEL_WARN, "The printer's connection ended before it said the job was printed.");
        Fail(c, ECONNRESET);
        return;
      case StatusWatch::End::kPrinting: break;
    }
    if (papplJobIsCanceled(job) || !StillSending(c)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

bool PrinterLink::Delivered() {
  if (watch_) {
    // Behind the job: GS r, which the printer answers once it has printed
    // everything before it, the real-time queries, whose answers bring the
    // acknowledgement of the job's last bytes at once (a printer's TCP may
    // hold it back a while after it has sent anything), and automatic
    // status back off, so that a paper end on the receipt's last stretch
    // still shows.
    watch_->AskedBehindJob();
    const auto& after = printer_status::kAskAfterPrinting;
    const auto& ask = printer_status::kAskRealTimeStatus;
    const auto& off = printer_status::kAutomaticStatusOff;
    papplDeviceWrite(device_, after, sizeof after);
    papplDeviceWrite(device_, ask, sizeof ask);
    papplDeviceWrite(device_, off, sizeof off);
  }
  papplDeviceFlush(device_);
  if (!socket_) return failure_.empty();
  Connection& c = *ConnectionOf(device_);
  // What the kernel still holds for the printer, unacknowledged; the
  // printer has the job once that is nothing.
  for (;;) {
    if (c.fd < 0 || c.error) break;
    int unacknowledged = 0;
    if (ioctl(c.fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0) break;
    if (!StillSending(c)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (c.fd >= 0) {
    const size_t acked = BytesAcked(c);
    taken_ = acked > c.acked ? acked - c.acked : 0;
  }
  if (watch_ && !c.error) WaitUntilPrinted(job_, *watch_, c);
  watch_.reset();
  if (!c.error) return failure_.empty();
  if (failure_.empty()) failure_ = ErrorText(c.error);
  return false;
}

PrinterLink::Taken PrinterLink::TakenBytes() const {
  if (!socket_) return Taken::kUnknown;
  return taken_ ? Taken::kSome : Taken::kNone;
}

namespace {

// Why a write to the device failed, in words for the job's message: the
// connection's own error on a socket device, else errno's when it has one.
std::string WriteFailure(pappl_device_t* device, int error) {
  if (Connection* c = ConnectionOf(device); c && c->error) return ErrorText(c->error);
  if (error) return strerror(error);
  return "the printer took no more data";
}

size_t BytesWritten(pappl_device_t* device) {
  pappl_devmetrics_t metrics;
  return papplDeviceGetMetrics(device, &metrics)->write_bytes;
}

}  // namespace

DeviceWriter::DeviceWriter(pappl_device_t* device) : device_(device), taken_before_(BytesWritten(device)) {}

bool DeviceWriter::Write(const void* bytes, size_t count) {
  if (!failure_.empty()) return false;
  errno = 0;
  if (papplDeviceWrite(device_, bytes, count) != ssize_t(count)) {
    failure_ = WriteFailure(device_, errno);
    return false;
  }
  given_ += count;
  errno = 0;
  papplDeviceFlush(device_);
  const int error = errno;
  if (BytesWritten(device_) - taken_before_ < given_) {
    failure_ = WriteFailure(device_, error);
    return false;
  }
  return true;
}
