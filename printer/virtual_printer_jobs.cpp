// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// The virtual printer's jobs: their numbers, which go on after the highest
// one in the folder, and their files NNNN.bin (the bytes), NNNN.png (the
// paper) and NNNN.json (what happened), each written under a passing name
// and then linked to its own, so that no file is ever written over.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "png_file.h"
#include "virtual_printer.h"

namespace virtual_printer {

std::string JobName(int number) {
  char name[16];
  snprintf(name, sizeof name, "%04d", number);
  return name;
}

std::string JobFileName(int number, const std::string& extension) { return JobName(number) + "." + extension; }

std::string VirtualPrinter::Now() {
  const auto now = std::chrono::system_clock::now();
  const time_t seconds = std::chrono::system_clock::to_time_t(now);
  const long millis =
      long(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  tm utc;
  gmtime_r(&seconds, &utc);
  char text[40];
  snprintf(text + strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc), 8, ".%03ldZ", millis);
  return text;
}

// One more than the highest number in the folder or of this printer's own.
// Job files are named by 4 to 9 digits and .bin, .png or .json.
int VirtualPrinter::NextNumber() const {
  int highest = last_number_;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(options_.out_dir, error)) {
    const std::string name = entry.path().filename().string();
    const size_t digits = name.find_first_not_of("0123456789");
    if (digits < 4 || digits > 9 || digits == std::string::npos) continue;
    const std::string extension = name.substr(digits);
    if (extension == ".bin" || extension == ".png" || extension == ".json")
      highest = std::max(highest, atoi(name.c_str()));
  }
  return highest + 1;
}

int VirtualPrinter::NewFile(std::string* path) const {
  *path = options_.out_dir + "/.tarkel-virtual-printer-XXXXXX";
  int fd = mkostemp(path->data(), O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "tarkel-virtual-printer: cannot write into %s: %s\n", options_.out_dir.c_str(), strerror(errno));
    return -1;
  }
  fchmod(fd, 0644);
  return fd;
}

void VirtualPrinter::Writer() {
  std::unique_lock<std::mutex> lock(writer_mutex_);
  for (;;) {
    writer_wake_.wait(lock, [&] { return closing_ || !to_write_.empty(); });
    if (to_write_.empty()) return;
    std::unique_ptr<Connection> c = std::move(to_write_.front());
    lock.unlock();
    WriteFiles(*c);
    lock.lock();
    to_write_.pop_front();
    writer_wake_.notify_all();
  }
}

bool VirtualPrinter::Publish(const std::string& path, const std::string& name) const {
  const std::string target = options_.out_dir + "/" + name;
  const bool linked = link(path.c_str(), target.c_str()) == 0;
  if (!linked && errno != EEXIST)
    fprintf(stderr, "tarkel-virtual-printer: cannot write %s: %s\n", target.c_str(), strerror(errno));
  else if (!linked)
    fprintf(stderr, "tarkel-virtual-printer: %s is there already and stays as it is\n", target.c_str());
  unlink(path.c_str());
  return linked;
}

void VirtualPrinter::LoadHistory() {
  std::vector<Job> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(options_.out_dir, error)) {
    const std::string name = entry.path().filename().string();
    const size_t digits = name.find_first_not_of("0123456789");
    if (digits < 4 || digits > 9 || digits == std::string::npos || name.substr(digits) != ".json") continue;
    std::ifstream in(entry.path());
    const nlohmann::json record = nlohmann::json::parse(in, nullptr, false);
    // Only what this printer wrote: its number is the file's.
    if (!record.is_object() || record.value("number", -1) != atoi(name.c_str()) || !record.contains("events") ||
        !record["events"].is_array())
      continue;
    Job job;
    job.number = record["number"];
    job.bytes = record.value("bytes", size_t(0));
    job.printing = false;
    job.start = record.value("start", "");
    job.end = record.value("end", "");
    job.length_mm = record.value("length_mm", 0.0);
    job.events = record["events"].size();
    for (const auto& event : record["events"]) job.errors += event.value("error", false);
    found.push_back(job);
  }
  std::sort(found.begin(), found.end(), [](const Job& a, const Job& b) { return a.number < b.number; });
  std::lock_guard<std::mutex> lock(mutex_);
  jobs_ = std::move(found);
}

// The connection brought more than status queries: it is a job, with a
// number, on the page from now on.
void VirtualPrinter::BecomeJob() {
  Connection& c = *connection_;
  if (c.job) return;
  c.job = true;
  c.number = last_number_ = NextNumber();
  Job job;
  job.number = c.number;
  job.bytes = c.received;
  job.start = c.start;
  std::lock_guard<std::mutex> lock(mutex_);
  c.job_index = jobs_.size();
  jobs_.push_back(job);
}

// The job's bytes as they came, under its number, taken in the order the
// jobs end.
void VirtualPrinter::FileBytes(Connection& c) {
  c.finished = Now();
  if (c.bin >= 0) {
    close(c.bin);
    // A job file that appeared meanwhile keeps its number: this job takes
    // the next free one.
    while (link(c.bin_path.c_str(), (options_.out_dir + "/" + JobFileName(c.number, "bin")).c_str()) != 0 &&
           errno == EEXIST)
      c.number = last_number_ = NextNumber();
    unlink(c.bin_path.c_str());
  }
  std::lock_guard<std::mutex> lock(mutex_);
  jobs_[c.job_index].number = c.number;
}

// Its paper as receipt-preview draws it from them, and its events with
// their offsets: on the writer's thread, so that the next connection is
// served meanwhile.
void VirtualPrinter::WriteFiles(Connection& c) {
  const std::string& end = c.finished;
  const png_file::Image paper = c.model.Paper();
  const double length_mm = paper.height * 25.4 / ReceiptPrinter::kDpi;
  std::string path;
  if (int fd = NewFile(&path); fd >= 0) {
    close(fd);
    try {
      png_file::Write(path, paper);
      Publish(path, JobFileName(c.number, "png"));
    } catch (const std::exception& e) {
      fprintf(stderr, "tarkel-virtual-printer: %s\n", e.what());
      unlink(path.c_str());
    }
  }
  nlohmann::ordered_json events = nlohmann::ordered_json::array();
  size_t errors = 0;
  for (const ReceiptPrinter::Event& event : c.model.events()) {
    events.push_back({{"offset", event.offset}, {"text", event.text}, {"error", event.error}});
    errors += event.error;
  }
  const nlohmann::ordered_json record = {{"number", c.number}, {"bytes", c.received}, {"start", c.start},
                                 {"end", end},         {"length_mm", length_mm}, {"events", events}};
  if (int fd = NewFile(&path); fd >= 0) {
    // An event may quote a byte of the stream that is no UTF-8: replaced.
    const std::string text = record.dump(1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    const bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    if (written) Publish(path, JobFileName(c.number, "json"));
    else unlink(path.c_str());
  }
  fprintf(stderr, "tarkel-virtual-printer: job %s: %zu bytes, %.1f mm of paper, %zu events, %zu errors\n",
          JobName(c.number).c_str(), c.received, length_mm, c.model.events().size(), errors);
  std::lock_guard<std::mutex> lock(mutex_);
  Job& job = jobs_[c.job_index];
  job.bytes = c.received;
  job.printing = false;
  job.end = end;
  job.length_mm = length_mm;
  job.events = c.model.events().size();
  job.errors = errors;
}

}  // namespace virtual_printer
