// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// A receipt printer in a process: it takes jobs on a raw TCP port as a
// network receipt printer does, one connection a job, plays each on the
// printer model as its bytes arrive, keeps them in a receive buffer while
// it cannot print, answers status queries from a state that a test or a
// person sets, and writes each job's bytes, paper and events into a folder.
//
// The printer runs on one thread (Run); the web interface reads and sets
// its state and reads its jobs from others.
#pragma once

#include <signal.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "receipt_printer.h"

namespace virtual_printer {

enum class Paper { kOk, kNearEnd, kOut };

// What the printer's sensors see and whether it is switched on.
struct State {
  Paper paper = Paper::kOk;
  bool cover_open = false;
  bool drawer_open = false;  // the drawer's switch, on pin 3 of the drawer connector
  bool online = true;        // switched on: off, it refuses connections
  long roll_dots = -1;       // paper left on the roll, -1 for a roll that does not run out
  long roll_length_dots = 0; // the roll as it was loaded
  bool operator==(const State&) const = default;
};

// The names of the paper states in the command line and the API, and back.
const char* PaperName(Paper paper);
std::optional<Paper> ParsePaper(const std::string& name);
// Loads a roll of that many dots (its paper then follows what is left), or
// with -1 one that does not run out, in the given state.
void LoadRoll(State& state, long dots, Paper paper = Paper::kOk);
// The paper moved on by that many dots: what is left of a roll that runs
// out, and its state.
void UseRoll(State& state, long dots);
// The printer prints only with paper and the cover closed.
bool Ready(const State& state);
// The state in a few words, for people.
std::string Describe(const State& state);

// The printer's answers, bit for bit: DLE EOT n (n = 1..4), GS r n (1 or
// 49 paper sensor, 2 or 50 drawer) and the 4-byte block of automatic status
// back.
uint8_t RealTimeStatus(const State& state, int n);
uint8_t TransmitStatus(const State& state, int n);
std::array<uint8_t, 4> AutomaticStatus(const State& state);
// Whether going from a to b changes one of the states that GS a n chose.
bool AutomaticStatusChanged(const State& a, const State& b, int n);

struct Options {
  std::string listen_host = "127.0.0.1";
  int listen_port = 9100;
  std::string out_dir = ".";
  State state;
  long roll_dots = -1;        // a new roll's paper, -1: a roll that does not run out
  double speed_mm_per_s = 0;  // 0: at once
  size_t buffer = 4096;       // the receive buffer
  bool status = true;         // answer status queries
  bool transmit_status = true;  // and GS r among them
};

// A job as the web interface shows it.
struct Job {
  int number = 0;
  size_t bytes = 0;       // received so far
  bool printing = true;
  std::string start, end;  // ISO 8601 times, end empty while printing
  double length_mm = 0;    // of its paper, once printed
  size_t events = 0, errors = 0;
};

// Job number's name, 0001 on, and its file with the extension ("bin",
// "png", "json").
std::string JobName(int number);
std::string JobFileName(int number, const std::string& extension);

class VirtualPrinter {
 public:
  explicit VirtualPrinter(Options options);
  ~VirtualPrinter();
  VirtualPrinter(const VirtualPrinter&) = delete;
  VirtualPrinter& operator=(const VirtualPrinter&) = delete;

  // Opens the raw port; false with the reason in *error.
  bool Listen(std::string* error);
  // Serves jobs until stop is set by a signal handler (signals are taken
  // only while it waits); the job under way then ends with what it
  // brought.
  void Run(const volatile sig_atomic_t& stop);

  // From any thread: the state, a change of it (applied by the printer
  // before Change returns), the jobs in order (those of earlier runs in the
  // folder first), the buffer's fill.
  State GetState();
  void Change(const std::function<void(State&)>& change);
  std::vector<Job> Jobs();
  size_t Buffered();
  const Options& options() const { return options_; }

 private:
  // The connection being served: a job, or only status queries.
  struct Connection {
    int fd = -1;
    ReceiptPrinter model;
    std::deque<ReceiptPrinter::Command> unprinted;  // played on the model, not yet on the paper
    size_t received = 0;   // bytes read
    size_t printed = 0;    // offset after the last command printed
    bool end = false;      // the host has sent all
    int automatic_status = 0;  // the states that GS a n chose
    size_t played = 0;     // offset after the last command played
    size_t status_bytes = 0;  // of the status queries played
    bool job = false;      // it brought more than status queries
    int number = 0;        // the job's
    std::string start;     // when it began
    std::string bin_path;  // a file of its own in the folder, until it has its name
    int bin = -1;
    size_t job_index = 0;  // in jobs_
    std::string finished;  // when it ended
  };

  // The printer's steps, on its own thread.
  void ApplyChanges();
  void Accept();
  void Intake();
  void Played(const ReceiptPrinter::Command& command);
  void PrintFromBuffer();
  void BecomeJob();
  void FinishJob();
  void SendToHost(const void* bytes, size_t length);
  void SensorsChanged(const State& before);
  void SetState(const std::function<void(State&)>& change);
  size_t Room() const;
  int NextNumber() const;
  // The jobs that earlier runs left in the folder, from their NNNN.json.
  void LoadHistory();
  void FileBytes(Connection& c);
  void WriteFiles(Connection& c);
  // The writer's thread: the paper and events of the jobs that ended, in
  // turn, until the printer is closed and all are written.
  void Writer();
  // A new file in the folder under a passing name, open for writing, or -1.
  int NewFile(std::string* path) const;
  // Gives the file at path its name in the folder, never over another.
  bool Publish(const std::string& path, const std::string& name) const;
  static std::string Now();
  bool OpenListener(std::string* error);
  void CloseListener();
  void Wake();

  Options options_;
  std::vector<uint8_t> address_;  // the raw port's, a sockaddr
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::unique_ptr<Connection> connection_;
  State seen_;             // the state as the printer last took it
  int last_number_ = 0;

  std::chrono::steady_clock::time_point next_print_;  // when the paper may move on at --speed

  std::thread writer_;
  std::mutex writer_mutex_;  // guards what follows
  std::condition_variable writer_wake_;
  std::deque<std::unique_ptr<Connection>> to_write_;  // jobs whose paper is to be written
  bool closing_ = false;

  std::mutex mutex_;        // guards what follows
  std::condition_variable applied_;
  State state_;
  unsigned long changes_ = 0, changes_applied_ = 0;
  std::vector<Job> jobs_;
  size_t buffered_ = 0;
};

}  // namespace virtual_printer
