// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0

#include "virtual_printer_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>


#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "app_server.h"

using namespace harness;
using Clock = std::chrono::steady_clock;

// Runs the virtual printer as a child process and talks to it as a print host would: over a raw
// TCP socket for jobs, and over HTTP for its state and job list. Start picks the ports and waits
// for the HTTP side to answer, so it comes before any connection or request. Finished jobs are
// read from the output folder, which, like the raw port, stays the same across Stop and a later
// Start. PreviewOf and EventLines bring the preview tool's output and a job's record to the same
// line format, so that tests can compare them.
RawConnection::RawConnection(int port, int send_buffer) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A small fixed buffer makes Send block soon after the printer stops reading; 0 keeps the
  // system's own size.
  if (send_buffer > 0) setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) close(fd_);
}

bool RawConnection::Send(const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a broken connection
    // into an error here instead of a SIGPIPE that would end the test program.
    ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Only the sending side closes, so Read and WaitForClose still work afterwards.
void RawConnection::EndOfData() { shutdown(fd_, SHUT_WR); }

std::string RawConnection::Read(size_t count, double seconds) {
  std::string got;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (got.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    pollfd p = {fd_, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, int(left)) <= 0) break;
    char buffer[256];
    // Never takes more than count, so later bytes stay in the socket for the next Read: for 300,
    // at most 256 and then the rest.
    ssize_t n = recv(fd_, buffer, std::min(sizeof buffer, count - got.size()), 0);
    if (n <= 0) break;
    got.append(buffer, size_t(n));
  }
  return got;
}

bool RawConnection::WaitForClose(double seconds) {
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    pollfd p = {fd_, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, int(left)) <= 0) return false;
    char buffer[256];
    // Bytes that still arrive are dropped; end of stream and a connection error both count as
    // closed.
    if (recv(fd_, buffer, sizeof buffer, 0) <= 0) return true;
  }
}

std::string VirtualPrinterPath() { return ProgramUnderTest("TARKEL_VIRTUAL_PRINTER", VIRTUAL_PRINTER_PATH); }

VirtualPrinterProcess::~VirtualPrinterProcess() { Stop(); }

void VirtualPrinterProcess::Start(const std::vector<std::string>& options) {
  if (out.empty()) out = dir.path() + "/jobs";
  std::filesystem::create_directories(out);
  if (port == 0) port = FreePort();  // started again: on its own port
  // New at each start, so HTTP clients made before a restart have the wrong port.
  web_port = FreePort();
  std::vector<std::string> args = {VirtualPrinterPath(), "--listen", "127.0.0.1:" + std::to_string(port),
                                   "--web", "127.0.0.1:" + std::to_string(web_port), "--out", out};
  args.insert(args.end(), options.begin(), options.end());
  const std::string log = dir.path() + "/log.txt";
  pid = fork();
  if (pid == 0) {
    setsid();
    int null = open("/dev/null", O_RDWR);
    int err = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(null, 0), dup2(null, 1), dup2(err, 2);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only if execv fails; _exit keeps the child from running the parent's exit handlers.
    _exit(127);
  }
  // The raw port listens before the web interface does.
  httplib::Client client("127.0.0.1", web_port);
  // The pauses add up to 10 seconds (400 times 25 ms); a child that has ended stops the wait
  // early.
  for (int i = 0; i < 400; i++) {
    if (auto res = client.Get("/api/state"); res && res->status == 200) return;
    if (ProcessEnded(pid)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  harness::Fail("the virtual printer did not start:\n" + Log());
}

void VirtualPrinterProcess::Stop() {
  if (pid <= 0) return;
  StopProcess(pid, 10);
  // Makes a second Stop, such as the destructor's, do nothing.
  pid = -1;
}

nlohmann::json VirtualPrinterProcess::Get(const std::string& path) {
  httplib::Client client("127.0.0.1", web_port);
  auto res = client.Get(path.c_str());
  if (!res || res->status != 200) {
    harness::Fail("GET " + path + ": " + (res ? std::to_string(res->status) : "no answer"));
    return nullptr;
  }
  // Malformed JSON gives a discarded value instead of an exception.
  return nlohmann::json::parse(res->body, nullptr, false);
}

nlohmann::json VirtualPrinterProcess::Put(const std::string& path, const std::string& body, int* status) {
  httplib::Client client("127.0.0.1", web_port);
  auto res = client.Put(path.c_str(), body, "application/json");
  // A caller that passes status judges it itself, with 0 for no answer; otherwise anything but 200
  // fails the test.
  if (status) *status = res ? res->status : 0;
  else if (!res || res->status != 200)
    harness::Fail("PUT " + path + " " + body + ": " + (res ? res->body : ""));
  return res ? nlohmann::json::parse(res->body, nullptr, false) : nlohmann::json();
}

std::string VirtualPrinterProcess::File(int number, const std::string& extension) const {
  char name[32];
  // Number 1 with "png" gives "/0001.png" below out.
  snprintf(name, sizeof name, "/%04d.", number);
  return out + name + extension;
}

nlohmann::json VirtualPrinterProcess::WaitForJob(int number, double seconds) {
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (!std::filesystem::exists(File(number, "json"))) {
    if (Clock::now() > end) {
      harness::Fail("job " + std::to_string(number) + " did not end:\n" + Log());
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return nlohmann::json::parse(ReadFile(File(number, "json")), nullptr, false);
}

std::string VirtualPrinterProcess::Log() const { return ReadFile(dir.path() + "/log.txt"); }

PreviewOf::PreviewOf(const std::string& stream) {
  TempDir dir;
  const std::string in = dir.Write("job.bin", stream);
  Result r = RunFilter({.args = std::vector<std::string>{"-o", dir.path() + "/job.png", in}, .program = PREVIEW_PATH});
  // Read into memory now, because the folder is local to this constructor.
  png = ReadFile(dir.path() + "/job.png");
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("paper: ", 0) != 0) events.push_back(line);
}

std::vector<std::string> EventLines(const nlohmann::json& record) {
  std::vector<std::string> lines;
  if (!record.is_object() || !record.contains("events")) return lines;
  for (const auto& event : record["events"]) {
    char offset[32];
    // Offset 75 becomes six spaces, "75" and two spaces, the layout that PreviewOf's events are
    // compared with.
    snprintf(offset, sizeof offset, "%8zu  ", event["offset"].get<size_t>());
    lines.push_back(offset + event["text"].get<std::string>());
  }
  return lines;
}
