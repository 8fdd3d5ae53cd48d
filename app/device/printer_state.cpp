// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0

#include "device/printer_state.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "system/server_stop.h"
#include "printer_status.h"
#include "device/socket_device.h"

namespace {

using Clock = std::chrono::steady_clock;
using printer_status::Status;

// The printer answers each query at once; one that has not answered them
// all within this time answers none.
constexpr auto kAnswerTime = std::chrono::milliseconds(1000);
// A job that waits asks again this often.
constexpr auto kAskAgain = std::chrono::seconds(2);
// An idle printer is asked at most this often: when it answered, when it
// could not be reached or answered nothing this time, and when it has never
// answered (one that never does would hold every client's request a
// second).
constexpr auto kIdleAnswered = std::chrono::seconds(1);
constexpr auto kIdleUnreachable = std::chrono::seconds(5);
constexpr auto kIdleNeverAnswered = std::chrono::seconds(60);
// A printer that has never answered GS r, and is ready with every query
// behind the job answered, is taken to have printed the job after this.
constexpr auto kNoAnswerAfterPrinting = std::chrono::seconds(5);

// The reasons that the printer's answers set and clear.
constexpr pappl_preason_t kStatusReasons = PAPPL_PREASON_MEDIA_EMPTY | PAPPL_PREASON_MEDIA_LOW |
                                           PAPPL_PREASON_COVER_OPEN | PAPPL_PREASON_OFFLINE | PAPPL_PREASON_OTHER;

// What the printer said last.
enum class Said { kNothing, kReady, kCannotPrint };

// What one printer's questions need: the idle ones one at a time, and when
// the next may go; what it said last, and its drawer's switch.  Kept for
// the life of the process, by printer id; said and drawer_open with
// records_mutex held.
struct PrinterRecord {
  std::mutex asking;
  Clock::time_point next = Clock::time_point::min();
  Said said = Said::kNothing;
  bool drawer_open = false;
  bool answers_after_printing = false;  // it has answered a GS r
};

std::mutex records_mutex;
std::map<int, PrinterRecord> records;

PrinterRecord& RecordOf(pappl_printer_t* printer) {
  std::lock_guard<std::mutex> lock(records_mutex);
  return records[papplPrinterGetID(printer)];
}

Said LastSaid(pappl_printer_t* printer) {
  PrinterRecord& record = RecordOf(printer);
  std::lock_guard<std::mutex> lock(records_mutex);
  return record.said;
}

bool IsSocketPrinter(pappl_printer_t* printer) {
  const char* uri = papplPrinterGetDeviceURI(printer);
  return uri && strncmp(uri, "socket:", 7) == 0;
}

// What asking got.
enum class Answer { kAnswered, kSilent, kFailed };

// Asks the printer its real-time status on the device, and reads the
// answers for at most kAnswerTime.  Bytes that were there before the
// question (late answers to an earlier one) are dropped first.
Answer Ask(pappl_device_t* device, Status* status) {
  unsigned char bytes[256];
  ssize_t count;
  while ((count = ReadFromPrinter(device, bytes, sizeof bytes, 0)) > 0) {
  }
  if (count < 0) return Answer::kFailed;
  printer_status::Reader reader;
  const auto& ask = printer_status::kAskRealTimeStatus;
  if (papplDeviceWrite(device, ask, sizeof ask) != ssize_t(sizeof ask)) return Answer::kFailed;
  papplDeviceFlush(device);
  reader.AskedRealTimeStatus();
  const auto end = Clock::now() + kAnswerTime;
  while (reader.AnswersDue() > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return Answer::kSilent;
    if ((count = ReadFromPrinter(device, bytes, sizeof bytes, int(left))) < 0) return Answer::kFailed;
    reader.Take(bytes, size_t(count));
  }
  *status = reader.status();
  return Answer::kAnswered;
}

// Sets the printer's reasons to those of the printer_status reasons bits,
// clearing the others that the printer's answers give.
void ShowReasons(pappl_printer_t* printer, unsigned reasons) {
  using namespace printer_status;
  const std::pair<unsigned, pappl_preason_t> kinds[] = {
      {kMediaEmpty, PAPPL_PREASON_MEDIA_EMPTY}, {kMediaLow, PAPPL_PREASON_MEDIA_LOW},
      {kCoverOpen, PAPPL_PREASON_COVER_OPEN},   {kOffline, PAPPL_PREASON_OFFLINE},
      {kOther, PAPPL_PREASON_OTHER},
  };
  unsigned add = 0;
  for (const auto& [reason, bit] : kinds)
    if (reasons & reason) add |= bit;
  papplPrinterSetReasons(printer, pappl_preason_t(add), pappl_preason_t(kStatusReasons & ~add));
}

// What the printer answered: its reasons, and what it said for the next
// question that it leaves unanswered.  PAPPL 1.3 has no printer-state-reasons
// of a driver's own: the drawer's switch goes to the printer's log when it
// changes.
void NoteAnswer(pappl_printer_t* printer, const Status& status) {
  ShowReasons(printer, status.Reasons());
  PrinterRecord& record = RecordOf(printer);
  std::lock_guard<std::mutex> lock(records_mutex);
  record.said = status.Ready() ? Said::kReady : Said::kCannotPrint;
  if (record.drawer_open == status.drawer_open) return;
  record.drawer_open = status.drawer_open;
  papplLogPrinter(printer, PAPPL_LOGLEVEL_INFO, "The cash drawer's switch reads %s.",
                  status.drawer_open ? "open" : "closed");
}

// Waits a while, as long as the job and the server go on; false when
// either ends first.
bool Pause(pappl_job_t* job, Clock::duration time) {
  for (const auto end = Clock::now() + time; Clock::now() < end;) {
    if (papplJobIsCanceled(job) || ServerStopping()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return !papplJobIsCanceled(job) && !ServerStopping();
}

}  // namespace

Readiness WaitUntilReady(pappl_job_t* job, pappl_device_t* device) {
  pappl_printer_t* printer = papplJobGetPrinter(job);
  if (!AppOf(printer).printer_status) return Readiness::kUnknown;
  bool waited = false;
  for (;;) {
    if (papplJobIsCanceled(job) || ServerStopping()) return Readiness::kStopped;
    Status status;
    switch (Ask(device, &status)) {
      case Answer::kFailed:
        // A moment before the connection is opened again: a printer that
        // takes connections and drops them is not asked in a busy loop.
        return Pause(job, std::chrono::seconds(1)) ? Readiness::kLost : Readiness::kStopped;
      case Answer::kSilent:
        // One that has answered before is busy with another connection
        // (a printer takes one at a time, and queues the others unread),
        // or said last that it cannot print and has not said otherwise:
        // the job waits, as what it took now could not be known printed.
        if (const Said said = LastSaid(printer); said != Said::kNothing) {
          if (!waited) {
            papplLogJob(job, PAPPL_LOGLEVEL_WARN, "%s",
                        said == Said::kCannotPrint
                            ? "The printer does not answer, and said last that it cannot print: the job waits."
                            : "The printer does not answer, though it did before (another connection may hold it): "
                              "the job waits.");
            papplJobSetMessage(job, "Waiting for the printer to be ready");
            waited = true;
          }
          if (!Pause(job, kAskAgain)) return Readiness::kStopped;
          continue;
        }
        papplLogJob(job, PAPPL_LOGLEVEL_DEBUG, "The printer answered no status query: its status is unknown.");
        ShowReasons(printer, 0);
        return Readiness::kUnknown;
      case Answer::kAnswered: break;
    }
    NoteAnswer(printer, status);
    if (status.Ready()) {
      if (waited) {
        papplLogJob(job, PAPPL_LOGLEVEL_INFO, "The printer is ready: printing the job.");
        papplJobSetMessage(job, "Printing.");
      }
      return Readiness::kReady;
    }
    const std::string message = status.Message();
    if (!waited) papplLogJob(job, PAPPL_LOGLEVEL_WARN, "%s: the job waits until the printer is ready.", message.c_str());
    papplJobSetMessage(job, "%s", message.c_str());
    waited = true;
    if (!Pause(job, kAskAgain)) return Readiness::kStopped;
  }
}

StatusWatch::StatusWatch(pappl_job_t* job, int fd)
    : job_(job), fd_(fd), wake_(eventfd(0, EFD_CLOEXEC)), thread_([this] { Run(); }) {}

StatusWatch::~StatusWatch() {
  stop_ = true;
  const uint64_t one = 1;
  if (wake_ >= 0 && write(wake_, &one, sizeof one) < 0) {
    // The wait ends within its 100 ms anyway.
  }
  thread_.join();
  close(fd_);
  if (wake_ >= 0) close(wake_);
}

void StatusWatch::AskedBehindJob() {
  std::lock_guard<std::mutex> lock(mutex_);
  reader_.AskedAfterPrinting();
  reader_.AskedRealTimeStatus();
  asked_behind_ = true;
}

StatusWatch::End StatusWatch::JobEnd() {
  std::lock_guard<std::mutex> lock(mutex_);
  PrinterRecord& record = RecordOf(papplJobGetPrinter(job_));
  if (asked_behind_ && reader_.AllPrinted()) {
    std::lock_guard<std::mutex> records_lock(records_mutex);
    record.answers_after_printing = true;
    return End::kPrinted;
  }
  if (lost_) return End::kLost;
  bool answered_before;
  {
    std::lock_guard<std::mutex> records_lock(records_mutex);
    answered_before = record.answers_after_printing;
  }
  if (!asked_behind_ || answered_before || reader_.AnswersDue() > 0 || !reader_.status().Ready()) {
    ready_since_ = {};
    return End::kPrinting;
  }
  const Clock::time_point now = Clock::now();
  if (ready_since_ == Clock::time_point{}) ready_since_ = now;
  return now - ready_since_ >= kNoAnswerAfterPrinting ? End::kSilent : End::kPrinting;
}

void StatusWatch::Run() {
  pappl_printer_t* printer = papplJobGetPrinter(job_);
  bool waiting = false;  // the printer said it cannot print
  while (!stop_) {
    struct pollfd wait[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(wait, wake_ >= 0 ? 2 : 1, 100) <= 0 || !(wait[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
    unsigned char bytes[256];
    const ssize_t count = recv(fd_, bytes, sizeof bytes, MSG_DONTWAIT);
    if (count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR)) {
      // The job's writes notice it too; the wait for its end learns it here.
      std::lock_guard<std::mutex> lock(mutex_);
      lost_ = true;
      return;
    }
    if (count < 0) continue;
    Status status;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!reader_.Take(bytes, size_t(count))) continue;
      status = reader_.status();
    }
    NoteAnswer(printer, status);
    if (!status.Ready()) {
      const std::string message = status.Message();
      if (!waiting)
        papplLogJob(job_, PAPPL_LOGLEVEL_WARN, "%s: the job goes on once the printer is ready.", message.c_str());
      papplJobSetMessage(job_, "%s", message.c_str());
      waiting = true;
    } else if (waiting) {
      papplLogJob(job_, PAPPL_LOGLEVEL_INFO, "The printer is ready again: the job goes on.");
      papplJobSetMessage(job_, "Printing.");
      waiting = false;
    }
  }
}

bool UpdatePrinterState(pappl_printer_t* printer) {
  // A printer with jobs is asked by them, on their connection, which PAPPL
  // keeps open while they wait.
  if (!AppOf(printer).printer_status || !IsSocketPrinter(printer) || papplPrinterGetNumberOfActiveJobs(printer) > 0)
    return true;
  PrinterRecord& record = RecordOf(printer);
  std::unique_lock<std::mutex> asking(record.asking, std::try_to_lock);
  if (!asking.owns_lock() || Clock::now() < record.next) return true;  // asked a moment ago, or being asked
  pappl_device_t* device = papplPrinterOpenDevice(printer);
  if (!device) return true;  // a job has just taken it
  Status status;
  const Answer answer = Ask(device, &status);
  papplPrinterCloseDevice(printer);
  switch (answer) {
    case Answer::kAnswered:
      NoteAnswer(printer, status);
      record.next = Clock::now() + kIdleAnswered;
      break;
    case Answer::kSilent:
      // Nothing this time from one that answered before (busy with another
      // connection, say): its reasons stay as it said them.
      if (LastSaid(printer) != Said::kNothing) {
        record.next = Clock::now() + kIdleUnreachable;
        break;
      }
      ShowReasons(printer, 0);
      record.next = Clock::now() + kIdleNeverAnswered;
      break;
    case Answer::kFailed:
      ShowReasons(printer, printer_status::kOffline);
      record.next = Clock::now() + kIdleUnreachable;
      break;
  }
  return true;
}
