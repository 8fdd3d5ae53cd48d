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
#include "system/server_stop.h"

namespace {

// How long Connect waits for the printer to take a connection.
constexpr int kConnectMilliseconds = 5000;
// What the kernel holds for the printer beyond what the printer took: far
// more than a printer's speed needs, and little enough that a cancel
// still finds most of a long receipt in the filter, where it can end it.
constexpr int kSendBuffer = 65536;
// A printer that acknowledges nothing for this many retransmissions or
// unanswered zero-window probes in a row (some ten seconds) has gone.
constexpr int kUnansweredTries = 6;

// The connections that are the application's, so that a device of PAPPL's
// is never taken for one.
std::mutex connections_mutex;
std::set<const Connection*> connections;

struct tcp_info TcpInfo(int fd) {
  struct tcp_info info = {};
  socklen_t length = sizeof info;
  getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length);
  return info;
}

// True when the printer has stopped answering while data waits for it.
bool Unanswered(const Connection& c) {
  const struct tcp_info info = TcpInfo(c.fd);
  return info.tcpi_retransmits >= kUnansweredTries || info.tcpi_probes >= kUnansweredTries;
}

}  // namespace

Connection* ConnectionOf(pappl_device_t* device) {
  auto* connection = static_cast<Connection*>(papplDeviceGetData(device));
  std::lock_guard<std::mutex> lock(connections_mutex);
  return connections.count(connection) ? connection : nullptr;
}

size_t BytesAcked(const Connection& c) {
  int unacknowledged = 0;
  if (c.fd < 0 || ioctl(c.fd, SIOCOUTQ, &unacknowledged) != 0) return 0;
  return c.written > size_t(unacknowledged) ? c.written - size_t(unacknowledged) : 0;
}

void Disconnect(Connection& c) {
  if (c.fd >= 0) close(c.fd);
  c.fd = -1;
}

int Fail(Connection& c, int error) {
  if (!c.error) c.error = error ? error : EIO;
  return c.error;
}

std::string ConnectionErrorText(int error) {
  return error == ESHUTDOWN ? "the printer application is stopping" : strerror(error);
}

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

bool StillSending(Connection& c) {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error) Fail(c, error);
  else if (Unanswered(c)) Fail(c, ETIMEDOUT);
  else if (StopGraceOver()) Fail(c, ESHUTDOWN);
  return !c.error;
}

namespace {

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
