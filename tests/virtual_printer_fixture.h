// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// The virtual printer under test: started on free ports of 127.0.0.1 with
// a folder of its own for the jobs, driven over its raw port and its JSON
// API, and stopped again by its process id.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.h"

// The tarkel-virtual-printer under test: this build's, or the program
// that TARKEL_VIRTUAL_PRINTER names (harness::ProgramUnderTest).
std::string VirtualPrinterPath();

// A host's connection to a raw port of 127.0.0.1, as a backend opens one.
class RawConnection {
 public:
  explicit RawConnection(int port, int send_buffer = 0);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  bool connected() const { return fd_ >= 0; }
  // Sends all of bytes (blocking as the printer reads); false when it broke.
  bool Send(const std::string& bytes);
  // The host has sent all: it shuts its side down.
  void EndOfData();
  // What the printer sends back within seconds, until count bytes came.
  std::string Read(size_t count, double seconds = 5);
  // Waits until the printer closes its side; false when it did not.
  bool WaitForClose(double seconds = 30);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

class VirtualPrinterProcess {
 public:
  VirtualPrinterProcess() = default;
  ~VirtualPrinterProcess();
  // Starts it with these options besides --listen, --web and --out; once
  // stopped, it starts again on the same raw port.
  void Start(const std::vector<std::string>& options = {});
  void Stop();

  // The JSON API: GET, and PUT with its status.
  nlohmann::json Get(const std::string& path);
  nlohmann::json Put(const std::string& path, const std::string& body, int* status = nullptr);
  nlohmann::json State() { return Get("/api/state"); }
  nlohmann::json Jobs() { return Get("/api/jobs"); }
  // Waits until job number has its .json; the job's record, or null.
  nlohmann::json WaitForJob(int number, double seconds = 30);
  // A job's file, NNNN.bin, NNNN.png or NNNN.json.
  std::string File(int number, const std::string& extension) const;
  std::string Log() const;

  harness::TempDir dir;
  std::string out;  // the jobs' folder
  int port = 0, web_port = 0;
  pid_t pid = -1;
};

// receipt-preview's picture file and event list for a printer stream.
struct PreviewOf {
  explicit PreviewOf(const std::string& stream);
  std::string png;                  // the file's bytes
  std::vector<std::string> events;  // "offset  text", as it lists them
};

// A job record's events as receipt-preview lists them.
std::vector<std::string> EventLines(const nlohmann::json& record);
