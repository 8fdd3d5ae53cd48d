// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0

#include "job/filter_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "pappl/job_message.h"
#include "rastertotarkel.h"
#include "start_program.h"

namespace {

// The filter's exit as words for the job's message.
std::string Describe(int status) {
  if (WIFEXITED(status)) return "ended with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("was ended by ") + strsignal(WTERMSIG(status));
  return "did not end";
}

}  // namespace

FilterRun::FilterRun(const App& app, pappl_job_t* job, pappl_device_t* device, const std::string& ppd,
                     const std::string& options)
    : job_(job), device_(device), writer_(device) {
  const std::string filter = app.filter_dir + "/rastertotarkel";
  // What exec would say in the child, said here where it can be heard.
  if (access(filter.c_str(), X_OK) != 0) {
    const int error = errno;
    start_failure_ = "Unable to run " + filter + ": " + strerror(error);
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "%s", start_failure_.c_str());
    return;
  }
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
    const int error = errno;
    start_failure_ = std::string("Unable to create the filter's pipes: ") + strerror(error);
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "%s", start_failure_.c_str());
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
      if (fd >= 0) close(fd);
    return;
  }
  const char* user = papplJobGetUsername(job);
  const char* title = papplJobGetName(job);
  // SIGTERM is ignored until the filter's first page start arms it, so a
  // cancel never ends the filter by the signal's default action.
  pid_ = StartProgram({.path = filter,
                       .args = {"rastertotarkel", std::to_string(papplJobGetID(job)), user ? user : "guest",
                                title ? title : "Untitled", "1", options},
                       .environment = {"PPD=" + ppd, "CONTENT_TYPE=application/vnd.cups-raster",
                                       "PRINTER=" + std::string(papplPrinterGetName(papplJobGetPrinter(job))),
                                       "PATH=/usr/bin:/bin", "LANG=C"},
                       .input = in[0],
                       .output = out[1],
                       .messages = err[1],
                       .ignore_sigterm = true,
                       .close_others = true});
  const int fork_error = errno;
  close(in[0]);
  close(out[1]);
  close(err[1]);
  input_ = in[1];
  output_ = out[0];
  messages_ = err[0];
  if (pid_ < 0) {
    start_failure_ = "Unable to start " + filter + ": " + strerror(fork_error);
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "%s", start_failure_.c_str());
    return;
  }
  papplLogJob(job, PAPPL_LOGLEVEL_DEBUG, "Started %s (process %d) with the options \"%s\".", filter.c_str(),
              int(pid_), options.c_str());
  output_thread_ = std::thread(&FilterRun::CopyOutput, this);
  message_thread_ = std::thread(&FilterRun::ReadMessages, this, messages_, "rastertotarkel", true);
  raster_ = cupsRasterOpenIO(BufferRaster, this, CUPS_RASTER_WRITE);
}

ssize_t FilterRun::BufferRaster(void* data, unsigned char* bytes, size_t length) {
  auto* run = static_cast<FilterRun*>(data);
  run->buffered_.append(reinterpret_cast<const char*>(bytes), length);
  if (run->buffered_.size() >= 65536 && !run->SendBuffered()) return -1;
  return ssize_t(length);
}

bool FilterRun::SendBuffered() {
  size_t done = 0;
  while (done < buffered_.size()) {
    ssize_t written = write(input_, buffered_.data() + done, buffered_.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    done += size_t(written);
  }
  const bool ok = done == buffered_.size();
  buffered_.clear();
  return ok;
}

FilterRun::~FilterRun() {
  if (raster_) cupsRasterClose(raster_);
  if (input_ >= 0) close(input_);
  if (pid_ > 0 && status_ < 0) StopFilter();
  if (output_thread_.joinable()) output_thread_.join();
  if (message_thread_.joinable()) message_thread_.join();
  for (std::thread& thread : converter_threads_)
    if (thread.joinable()) thread.join();
  for (int fd : {output_, messages_})
    if (fd >= 0) close(fd);
}

// The filter's output goes to the printer as it comes: every read is
// written and flushed, so the printer gets each band at once.
void FilterRun::CopyOutput() {
  char buffer[16384];
  for (;;) {
    ssize_t count = read(output_, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    if (device_failed_) continue;  // keep the filter from blocking; the job fails
    if (!writer_.Write(buffer, size_t(count))) device_failed_ = true;
  }
}

// The filter's messages, one line each, go to the job's log; INFO,
// WARNING and ERROR lines become the job's message, as CUPS shows them.
void FilterRun::ReadMessages(int fd, const char* name, bool own) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    ssize_t count = read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    pending.append(buffer, size_t(count));
    for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      const std::string line = pending.substr(0, end);
      struct Prefix {
        const char* text;
        pappl_loglevel_t level;
        bool message;
      };
      static const Prefix prefixes[] = {{"ERROR: ", PAPPL_LOGLEVEL_ERROR, true},
                                        {"WARNING: ", PAPPL_LOGLEVEL_WARN, true},
                                        {"INFO: ", PAPPL_LOGLEVEL_INFO, true},
                                        {"PAGE: ", PAPPL_LOGLEVEL_INFO, false}};
      pappl_loglevel_t level = PAPPL_LOGLEVEL_DEBUG;
      std::string text = line;
      bool message = false;
      for (const Prefix& prefix : prefixes)
        if (line.compare(0, strlen(prefix.text), prefix.text) == 0) {
          level = prefix.level, message = prefix.message;
          text = line.substr(strlen(prefix.text));
        }
      papplLogJob(job_, level, "%s: %s", name, line.c_str());
      if (message) papplJobSetMessage(job_, "%s", text.c_str());
      std::lock_guard<std::mutex> lock(mutex_);
      if (message) last_shown_ = text;
      if (level == PAPPL_LOGLEVEL_ERROR && own) last_error_ = text;
      if (level == PAPPL_LOGLEVEL_ERROR && first_error_.empty()) first_error_ = text;
      if (own && line == PageEndMessage) {
        pages_ended_++;
        changed_.notify_all();
      }
    }
  }
  if (!own) {
    close(fd);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  messages_done_ = true;
  changed_.notify_all();
}

int FilterRun::ConverterMessages() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  converter_threads_.emplace_back(&FilterRun::ReadMessages, this, ends[0], "converters", false);
  return ends[1];
}

std::string FilterRun::FirstError() {
  std::lock_guard<std::mutex> lock(mutex_);
  return first_error_;
}

bool FilterRun::StartPage(cups_page_header2_t header) {
  if (!raster_ || cancelled_) return false;
  pages_sent_++;
  lines_left_ = header.cupsHeight;
  bytes_per_line_ = header.cupsBytesPerLine;
  return cupsRasterWriteHeader2(raster_, &header) != 0;
}

bool FilterRun::WriteLine(const unsigned char* line) {
  if (!raster_ || cancelled_ || lines_left_ == 0) return false;
  lines_left_--;
  if (cupsRasterWritePixels(raster_, const_cast<unsigned char*>(line), bytes_per_line_) != bytes_per_line_)
    return false;
  // A page's last line goes at once: the filter sends the page from there.
  return lines_left_ > 0 || SendBuffered();
}

bool FilterRun::WaitForExit(double seconds) {
  if (status_ >= 0) return true;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int status;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = status;
      return true;
    }
    if (done < 0 && errno != EINTR) {
      status_ = 0x7F00;  // lost: count it as failed
      return true;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    usleep(1000);
  }
}

void FilterRun::StopFilter() {
  kill(pid_, SIGKILL);
  WaitForExit(10);
}

bool FilterRun::PageEnded() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pages_ended_ >= pages_sent_;
}

void FilterRun::Cancel() {
  if (cancelled_ || !Started()) return;
  if (lines_left_ > 0 || !PageEnded()) CancelInPage();
  else CancelBetweenPages();
}

void FilterRun::CancelInPage() {
  cancelled_ = true;
  papplLogJob(job_, PAPPL_LOGLEVEL_INFO, "Cancelled inside page %u: the filter ends the page.", pages_sent_);
  SendBuffered();  // the page's header and lines so far, so that it is inside the page
  // The filter takes SIGTERM once its page start has armed it; until then
  // it is still reading what it was sent.  Its page ends either way: after
  // the NUL flush, and then it exits, or on its own, and then it ignores
  // SIGTERM and the cancel is one between pages.
  for (int tries = 0; tries < 1500 && !WaitForExit(0); tries++) {
    if (lines_left_ == 0 && PageEnded()) {
      if (!WaitForExit(0.5)) EndBetweenPages();
      return;
    }
    kill(pid_, SIGTERM);
    WaitForExit(0.02);
  }
  if (!WaitForExit(0)) StopFilter();
}

void FilterRun::CancelBetweenPages() {
  cancelled_ = true;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(120),
                      [this] { return pages_ended_ >= pages_sent_ || messages_done_; });
  }
  EndBetweenPages();
}

void FilterRun::EndBetweenPages() {
  papplLogJob(job_, PAPPL_LOGLEVEL_INFO, "Cancelled after page %u: the printer is reset.", pages_sent_);
  // Everything the filter wrote before its page-end message is in its
  // output pipe; what it would send for a job's end must not go out.
  StopFilter();
  if (output_thread_.joinable()) output_thread_.join();
  if (!device_failed_) writer_.Write("\x1B\x40", 2);
}

bool FilterRun::Finish() {
  if (!Started()) {
    papplJobSetMessage(job_, "%s", start_failure_.c_str());
    return false;
  }
  if (raster_) cupsRasterClose(raster_);
  raster_ = nullptr;
  if (!cancelled_) SendBuffered();
  if (input_ >= 0) close(input_);
  input_ = -1;
  // The filter has the whole document and sends it as the printer takes
  // it: a cancel meanwhile is still the filter's own.  Its messages end as
  // it ends.
  for (bool ended = false; !ended;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ended = changed_.wait_for(lock, std::chrono::milliseconds(50), [this] { return messages_done_; });
    }
    if (!ended && !cancelled_ && papplJobIsCanceled(job_)) Cancel();
  }
  WaitForExit(24 * 3600);
  if (output_thread_.joinable()) output_thread_.join();
  if (message_thread_.joinable()) message_thread_.join();
  for (std::thread& thread : converter_threads_)
    if (thread.joinable()) thread.join();
  if (device_failed_) {
    papplLogJob(job_, PAPPL_LOGLEVEL_ERROR, "Unable to send print data to the printer: %s", DeviceFailure().c_str());
    papplJobSetMessage(job_, "Unable to send print data to the printer: %s", DeviceFailure().c_str());
    return false;
  }
  // A cancelled page ends with the filter's own status 0; a cancel between
  // pages kills the filter, which has then done all it should.
  if (cancelled_) return true;
  if (!WIFEXITED(status_) || WEXITSTATUS(status_) != 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string why = last_error_.empty() ? "The printer's filter " + Describe(status_) + "." : last_error_;
    papplLogJob(job_, PAPPL_LOGLEVEL_ERROR, "rastertotarkel %s: %s", Describe(status_).c_str(), why.c_str());
    papplJobSetMessage(job_, "%s", why.c_str());
    return false;
  }
  ShowPrinted();
  return true;
}

// A job the filter printed says how many pages it printed, in place of
// the filter's last words ("CUPS v1.2.0 is ready to print.", its greeting
// as it ends).  A message that the application set since stays.
void FilterRun::ShowPrinted() {
  std::string last;
  unsigned pages;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    last = last_shown_, pages = pages_ended_;
  }
  const std::string shown = JobMessage(job_);
  if (!shown.empty() && shown != last) return;
  if (pages == 1) papplJobSetMessage(job_, "Printed 1 page.");
  else papplJobSetMessage(job_, "Printed %u pages.", pages);
}

int SendCopies(pappl_job_t* job, FilterRun& run, const std::vector<FilterPage>& pages, int copies) {
  for (int copy = 0; copy < copies; copy++)
    for (const FilterPage& page : pages) {
      if (papplJobIsCanceled(job)) {
        run.Cancel();
        return copy;
      }
      bool written = run.StartPage(page.header);
      for (size_t at = 0; written && at < page.lines.size(); at += page.header.cupsBytesPerLine) {
        if (papplJobIsCanceled(job)) {
          run.Cancel();
          return copy;
        }
        written = run.WriteLine(&page.lines[at]);
      }
      if (!written) return copy;
    }
  return copies;
}
