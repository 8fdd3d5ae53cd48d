// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// The virtual printer's loop: one connection at a time on the raw port,
// its bytes into the receive buffer and onto the printer model as they
// come, the paper moved on from the buffer while the printer is ready, and
// the answers to status queries sent back on the connection.

#include "virtual_printer.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace virtual_printer {

namespace {

using Clock = std::chrono::steady_clock;
using Request = ReceiptPrinter::Request;

// The kernel's buffer for each connection: small, as a receipt printer's
// TCP window is, so that a host's writes block soon after the printer's
// own buffer is full.
constexpr int kSocketBuffer = 16384;

bool IsStatusQuery(Request request) {
  return request == Request::kRealTimeStatus || request == Request::kTransmitStatus ||
         request == Request::kAutomaticStatus;
}

}  // namespace

VirtualPrinter::VirtualPrinter(Options options)
    : options_(std::move(options)), seen_(options_.state), state_(options_.state) {
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  LoadHistory();
  writer_ = std::thread([this] { Writer(); });
}

VirtualPrinter::~VirtualPrinter() {
  {
    std::lock_guard<std::mutex> lock(writer_mutex_);
    closing_ = true;
    writer_wake_.notify_all();
  }
  writer_.join();
  CloseListener();
  for (int fd : wake_)
    if (fd >= 0) close(fd);
}

// Resolves the raw port's address once and listens on it.
bool VirtualPrinter::Listen(std::string* error) {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(options_.listen_port);
  if (int failure = getaddrinfo(options_.listen_host.c_str(), port.c_str(), &hints, &found)) {
    *error = options_.listen_host + ": " + gai_strerror(failure);
    return false;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(found->ai_addr);
  address_.assign(bytes, bytes + found->ai_addrlen);
  freeaddrinfo(found);
  return OpenListener(error);
}

// A printer that is switched on listens; a second connection waits in the
// backlog until the first is done.
bool VirtualPrinter::OpenListener(std::string* error) {
  const auto* address = reinterpret_cast<const sockaddr*>(address_.data());
  int fd = socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1, window = kSocketBuffer;
  if (fd >= 0) {
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  }
  if (fd < 0 || bind(fd, address, socklen_t(address_.size())) != 0 || listen(fd, 16) != 0) {
    if (error) *error = options_.listen_host + ":" + std::to_string(options_.listen_port) + ": " + strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  listener_ = fd;
  return true;
}

void VirtualPrinter::CloseListener() {
  if (listener_ >= 0) close(listener_);
  listener_ = -1;
}

void VirtualPrinter::Wake() {
  const char byte = 1;
  if (write(wake_[1], &byte, 1) < 0) {
    // The pipe is full: the printer is already woken.
  }
}

void VirtualPrinter::Run(const volatile sig_atomic_t& stop) {
  sigset_t signals;
  sigemptyset(&signals);
  while (!stop) {
    ApplyChanges();
    PrintFromBuffer();
    // A connection that brought status queries only is done when the host
    // is: what it asked in its turn is not answered while the printer
    // cannot print, and the next connection is served.
    if (connection_ && connection_->end && (connection_->unprinted.empty() || !connection_->job)) {
      FinishJob();
      continue;
    }
    pollfd fds[3] = {{wake_[0], POLLIN, 0}};
    nfds_t count = 1;
    int listening = -1, reading = -1;
    if (listener_ >= 0 && !connection_) listening = int(count), fds[count++] = {listener_, POLLIN, 0};
    if (connection_ && !connection_->end && Room() > 0) reading = int(count), fds[count++] = {connection_->fd, POLLIN, 0};
    timespec pause, *timeout = nullptr;
    if (connection_ && !connection_->unprinted.empty() && Ready(seen_)) {
      auto left = std::max(next_print_ - Clock::now(), Clock::duration::zero());
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      pause = {time_t(ns / 1000000000), long(ns % 1000000000)};
      timeout = &pause;
    }
    // Signals come in only here, so that the loop sees the flag at once.
    if (ppoll(fds, count, timeout, &signals) < 0) continue;
    if (fds[0].revents) {
      char drain[64];
      while (read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
    if (listening >= 0 && fds[listening].revents) Accept();
    if (reading >= 0 && fds[reading].revents) Intake();
  }
  if (connection_) {
    connection_->model.End();
    FinishJob();
  }
}

// Takes what the web interface changed: switched off, the printer closes
// its port and drops the connection; a change of what automatic status
// back watches goes to the host at once.
void VirtualPrinter::ApplyChanges() {
  State now;
  unsigned long changes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    now = state_;
    changes = changes_;
  }
  if (!(now == seen_)) {
    const State before = seen_;
    seen_ = now;
    if (before.online && !now.online) {
      CloseListener();
      if (connection_) {
        connection_->model.End();
        FinishJob();
      }
    } else if (!before.online && now.online) {
      std::string error;
      if (!OpenListener(&error)) fprintf(stderr, "tarkel-virtual-printer: cannot listen again on %s\n", error.c_str());
    }
    SensorsChanged(before);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    changes_applied_ = changes;
  }
  applied_.notify_all();
}

void VirtualPrinter::SensorsChanged(const State& before) {
  if (!connection_ || !options_.status) return;
  const int watched = connection_->automatic_status;
  if (watched && AutomaticStatusChanged(before, seen_, watched)) {
    const std::array<uint8_t, 4> block = AutomaticStatus(seen_);
    SendToHost(block.data(), block.size());
  }
}

// A change that the printer itself makes: the roll running on, the drawer
// springing open.
void VirtualPrinter::SetState(const std::function<void(State&)>& change) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    change(state_);
  }
  ApplyChanges();
}

void VirtualPrinter::Accept() {
  int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  // A status byte goes to the host as soon as it is answered, as from a
  // printer, not held back until the host acknowledges the one before.
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  connection_ = std::make_unique<Connection>();
  Connection& c = *connection_;
  c.fd = fd;
  c.start = Now();
  c.model.OnCommand([this](const ReceiptPrinter::Command& command) { Played(command); });
  c.bin = NewFile(&c.bin_path);
  next_print_ = Clock::now();
}

// The receive buffer holds what the printer has read and not yet printed.
// While it is ready, it prints a command once it is complete, so what is
// still coming of one is already being printed.
size_t VirtualPrinter::Room() const {
  const Connection& c = *connection_;
  const size_t taken = c.unprinted.empty() && Ready(seen_) ? c.received : c.printed;
  const size_t fill = c.received - taken;
  return fill >= options_.buffer ? 0 : options_.buffer - fill;
}

// Reads as much as the buffer has room for, keeps it for the job's .bin
// and plays it on the model.  The end of the host's data ends the model's
// stream.
void VirtualPrinter::Intake() {
  Connection& c = *connection_;
  char buffer[65536];
  const ssize_t n = read(c.fd, buffer, std::min(sizeof buffer, Room()));
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    c.end = true;
    c.model.End();
    if (c.received > c.status_bytes) BecomeJob();
    return;
  }
  for (ssize_t done = 0; c.bin >= 0 && done < n;) {
    ssize_t written = write(c.bin, buffer + done, size_t(n - done));
    if (written <= 0) break;
    done += written;
  }
  c.received += size_t(n);
  c.model.Write(std::string_view(buffer, size_t(n)));
  if (c.model.stopped()) BecomeJob();
  std::lock_guard<std::mutex> lock(mutex_);
  if (c.job) jobs_.back().bytes = c.received;
  buffered_ = options_.buffer - Room();
}

// The model has played a command: a real-time query is answered as it
// comes in, everything else waits for its turn in the buffer.
void VirtualPrinter::Played(const ReceiptPrinter::Command& command) {
  Connection& c = *connection_;
  if (IsStatusQuery(command.request)) c.status_bytes += command.end - c.played;
  else BecomeJob();
  c.played = command.end;
  if (command.request == Request::kRealTimeStatus) {
    if (options_.status) {
      const uint8_t answer = RealTimeStatus(seen_, command.parameter);
      SendToHost(&answer, 1);
    }
    // Done with as it came: with nothing before it waiting, it leaves no
    // bytes in the buffer, so that polls go on being read while the
    // printer cannot print.
    if (c.unprinted.empty()) {
      c.printed = command.end;
      return;
    }
  }
  c.unprinted.push_back(command);
}

// Prints from the buffer while the printer is ready, at --speed when it is
// given: the roll runs on, GS r is answered and GS a takes effect in their
// turn, a drawer kick opens the drawer.
void VirtualPrinter::PrintFromBuffer() {
  if (!connection_) return;
  Connection& c = *connection_;
  const double speed = options_.speed_mm_per_s;
  while (!c.unprinted.empty() && Ready(seen_)) {
    const auto now = Clock::now();
    if (speed > 0 && now < next_print_) break;
    const ReceiptPrinter::Command command = c.unprinted.front();
    c.unprinted.pop_front();
    c.printed = command.end;
    if (command.paper_dots > 0) {
      if (speed > 0)
        next_print_ = std::max(now, next_print_) +
                      std::chrono::duration_cast<Clock::duration>(
                          std::chrono::duration<double>(command.paper_dots * 25.4 / ReceiptPrinter::kDpi / speed));
      if (seen_.roll_dots >= 0) SetState([&](State& state) { UseRoll(state, command.paper_dots); });
    }
    switch (command.request) {
      case Request::kTransmitStatus:
        if (options_.status && options_.transmit_status) {
          const uint8_t answer = TransmitStatus(seen_, command.parameter);
          SendToHost(&answer, 1);
        }
        break;
      case Request::kAutomaticStatus:
        c.automatic_status = command.parameter;
        if (command.parameter && options_.status) {
          const std::array<uint8_t, 4> block = AutomaticStatus(seen_);
          SendToHost(block.data(), block.size());
        }
        break;
      case Request::kDrawerKick:
        SetState([](State& state) { state.drawer_open = true; });
        break;
      default:
        break;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  buffered_ = options_.buffer - Room();
}

// Status goes back on the connection as the printer sends it; what the
// host does not take is lost, as with a printer's full transmit buffer.
void VirtualPrinter::SendToHost(const void* bytes, size_t length) {
  if (connection_ && connection_->fd >= 0) send(connection_->fd, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// The connection ends: the printer closes its side, which the host waits
// for, files the job's bytes and hands it to the writer for its paper and
// events.
void VirtualPrinter::FinishJob() {
  Connection& c = *connection_;
  close(c.fd);
  c.fd = -1;
  if (c.job) {
    FileBytes(c);
    std::lock_guard<std::mutex> lock(writer_mutex_);
    to_write_.push_back(std::move(connection_));
    writer_wake_.notify_all();
  } else if (c.bin >= 0) {
    close(c.bin);
    unlink(c.bin_path.c_str());
  }
  connection_.reset();
  std::lock_guard<std::mutex> lock(mutex_);
  buffered_ = 0;
}

State VirtualPrinter::GetState() {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

void VirtualPrinter::Change(const std::function<void(State&)>& change) {
  std::unique_lock<std::mutex> lock(mutex_);
  change(state_);
  const unsigned long mine = ++changes_;
  lock.unlock();
  Wake();
  lock.lock();
  applied_.wait_for(lock, std::chrono::seconds(5), [&] { return changes_applied_ >= mine; });
}

std::vector<Job> VirtualPrinter::Jobs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return jobs_;
}

size_t VirtualPrinter::Buffered() {
  std::lock_guard<std::mutex> lock(mutex_);
  return buffered_;
}

}  // namespace virtual_printer
