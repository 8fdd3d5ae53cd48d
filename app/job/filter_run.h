// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// One job's run of rastertotarkel, as CUPS runs it: the job's pages go to
// its standard input as a CUPS raster stream, its standard output goes to
// the printer as it comes, and its messages go to the job's log and state.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "job/printer_link.h"

class FilterRun {
 public:
  // Starts rastertotarkel for the job with the PPD and the filter options.
  FilterRun(const App& app, pappl_job_t* job, pappl_device_t* device, const std::string& ppd,
            const std::string& options);
  ~FilterRun();
  FilterRun(const FilterRun&) = delete;
  FilterRun& operator=(const FilterRun&) = delete;

  bool Started() const { return pid_ > 0; }

  // Sends a page header, then the page's lines of header.cupsBytesPerLine
  // bytes; false once the filter takes no more.
  bool StartPage(cups_page_header2_t header);
  bool WriteLine(const unsigned char* line);

  // A cancel.  Inside a page (lines still owed to the filter, or a page it
  // has not ended yet) it is the filter's own: SIGTERM until it has ended
  // the page with its NUL flush, form feed and reset.  Between pages (the
  // filter has sent the last page whole, its page-end message says so) the
  // filter is ended and the printer only gets the reset.
  void Cancel();

  // Ends the raster stream and waits for the filter and for its output to
  // be handed to the device.  False when the filter or the printer failed;
  // the job's message then says why.
  bool Finish();

  // Why the device took no more of the filter's output, or "".
  const std::string& DeviceFailure() const { return writer_.Failure(); }

  // Where the filters that make the job's raster (CUPS's converters for a
  // document) write their messages, which go to the job's log and message
  // as the filter's do.  Close it once they have ended, before Finish.
  int ConverterMessages();
  // The first "ERROR:" line of any of them, after Finish: where several
  // filters fail, the cause.
  std::string FirstError();

 private:
  void CopyOutput();
  // Reads one filter's messages, the filter's own when own is set.
  void ReadMessages(int fd, const char* name, bool own);
  // The raster stream goes to the filter through a buffer of its own, so
  // that a page costs a write a few hundred lines, not one a line.
  static ssize_t BufferRaster(void* run, unsigned char* bytes, size_t length);
  bool SendBuffered();
  // Waits for the filter to end, at most seconds; false when it did not.
  bool WaitForExit(double seconds);
  void StopFilter();
  bool PageEnded();
  void CancelInPage();
  void CancelBetweenPages();
  void EndBetweenPages();
  // The job's message once the filter has printed it.
  void ShowPrinted();

  pappl_job_t* job_;
  pappl_device_t* device_;
  DeviceWriter writer_;
  pid_t pid_ = -1;
  int status_ = -1;      // the filter's wait status, once it has ended
  int input_ = -1;       // the filter's standard input
  int output_ = -1, messages_ = -1;
  cups_raster_t* raster_ = nullptr;
  std::string buffered_;
  unsigned lines_left_ = 0;
  unsigned bytes_per_line_ = 0;
  unsigned pages_sent_ = 0;
  bool cancelled_ = false;
  std::thread output_thread_, message_thread_;
  std::vector<std::thread> converter_threads_;
  std::atomic<bool> device_failed_{false};
  std::string start_failure_;   // why the filter did not start

  std::mutex mutex_;
  std::condition_variable changed_;
  unsigned pages_ended_ = 0;  // the filter's PageEndMessage lines seen
  bool messages_done_ = false;
  std::string last_error_;    // the last "ERROR:" line
  std::string first_error_;   // and the first of any filter
  std::string last_shown_;    // the last line of the filters that became the job's message
};

// A page as the filter gets it: its page header, and its lines of
// header.cupsBytesPerLine bytes.
struct FilterPage {
  cups_page_header2_t header;
  std::vector<uint8_t> lines;
};

// Sends the pages to the filter copies times over, each page cut off from
// the next as the PPD's CutPages does it.  A cancel seen before a page or a
// line is handed to the filter (FilterRun::Cancel); a page the filter takes
// no more of ends the copies.  Returns the copies sent whole.
int SendCopies(pappl_job_t* job, FilterRun& run, const std::vector<FilterPage>& pages, int copies);
