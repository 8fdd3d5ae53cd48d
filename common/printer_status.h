// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// The printer's status, as an ESC/POS receipt printer tells it: the
// commands that ask for it, a reader for what the printer sends back
// (answers to DLE EOT and GS r, the blocks of automatic status back), and
// what it means as printer-state-reasons and as words for people.  Both
// hosts of the driver use it, the CUPS filter and the printer application;
// it knows nothing of either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace printer_status {

// DLE EOT 1, 2, 3, 4: the printer, why it is offline, which error, the
// paper roll sensor.  The printer answers each with one byte as soon as it
// enters its receive buffer, also while it is offline.
inline constexpr unsigned char kAskRealTimeStatus[12] = {0x10, 0x04, 0x01, 0x10, 0x04, 0x02,
                                                         0x10, 0x04, 0x03, 0x10, 0x04, 0x04};
// GS r 1: the paper sensor, answered in its turn, once everything before
// it has been printed.
inline constexpr unsigned char kAskAfterPrinting[3] = {0x1D, 0x72, 0x01};
// GS a 15: automatic status back for the drawer, online and offline,
// errors and the paper sensor; GS a 0 turns it off.
inline constexpr unsigned char kAutomaticStatusOn[3] = {0x1D, 0x61, 0x0F};
inline constexpr unsigned char kAutomaticStatusOff[3] = {0x1D, 0x61, 0x00};

// The printer-state-reasons that the status gives, as bits.
enum Reason : unsigned {
  kMediaEmpty = 1u << 0,  // media-empty-error: the paper has run out
  kMediaLow = 1u << 1,    // media-low-report: the roll is near its end
  kCoverOpen = 1u << 2,   // cover-open-error
  kOffline = 1u << 3,     // offline-report: offline for no cause above or below
  kOther = 1u << 4,       // other-error: a cutter, head or other error
  kDrawerOpen = 1u << 5,  // the driver's own: the drawer's switch reads open
};
inline constexpr unsigned kAllReasons = (1u << 6) - 1;

// The IPP keyword of one reason ("media-empty-error", ...); the drawer's is
// the driver's vendor keyword, kDrawerOpenKeyword.
const char* ReasonKeyword(Reason reason);
inline constexpr const char* kDrawerOpenKeyword = "tarkel-drawer-open-report";

// What the printer said, sensor by sensor, as its last answers had it.
struct Status {
  bool offline = false;
  bool cover_open = false;
  bool paper_out = false;             // the roll's end sensor
  bool stopped_at_paper_end = false;  // DLE EOT 2: printing stopped at the paper end
  bool paper_near_end = false;        // the near-end sensor
  bool drawer_open = false;           // pin 3 of the drawer connector is high
  bool feed_button = false;           // paper is being fed by the button
  bool error = false;                 // an error of any kind, named or not
  bool recoverable_error = false;     // one that clearing its cause ends (a jam)
  bool cutter_error = false;
  bool unrecoverable_error = false;
  bool head_too_hot = false;          // one that goes away by itself

  bool operator==(const Status&) const = default;
  // The printer prints: online, with paper, the cover closed, no error.
  bool Ready() const;
  // Its printer-state-reasons, as Reason bits.
  unsigned Reasons() const;
  // What a person should know while it does not print ("Waiting for
  // paper", "Printer cover is open", ...); empty when it is ready.
  std::string Message() const;
};

// Takes what the printer sends back, byte by byte, as it comes: the
// answers to the real-time queries in the order they were asked (each byte
// 0xx1xx10), taken once the four of a round are in; the 4-byte blocks of
// automatic status back (the first 0xx1xx00, the others 0xx0xxxx); and the
// answers to GS r asked (a lone 0xx0xxxx).  Other bytes are skipped.
class Reader {
 public:
  // The host has sent kAskRealTimeStatus: four answers are due; or
  // kAskAfterPrinting: one.
  void AskedRealTimeStatus();
  void AskedAfterPrinting() { after_printing_due_++; }
  // Takes bytes from the printer; true when they changed the status.
  bool Take(const unsigned char* bytes, size_t length);

  const Status& status() const { return status_; }
  // The real-time answers due.
  size_t AnswersDue() const { return due_.size(); }
  // Whether the printer has answered every GS r asked.
  bool AllPrinted() const { return after_printing_due_ == 0; }
  // Blocks of automatic status back taken so far.
  unsigned blocks() const { return blocks_; }

 private:
  void RealTimeAnswer(int n, uint8_t byte);
  void Block();
  void AfterPrintingAnswer(uint8_t byte);

  Status status_;
  std::deque<int> due_;  // n of each real-time query not yet answered
  uint8_t answers_[4] = {0x12, 0x12, 0x12, 0x12};  // of the round under way
  uint8_t block_[4] = {};
  size_t block_length_ = 0;  // bytes of a block under way
  unsigned after_printing_due_ = 0;
  unsigned blocks_ = 0;
};

}  // namespace printer_status
