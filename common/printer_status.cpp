// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// The bits of an ESC/POS printer's status answers, and what they mean.

#include "printer_status.h"

namespace printer_status {

const char* ReasonKeyword(Reason reason) {
  switch (reason) {
    case kMediaEmpty: return "media-empty-error";
    case kMediaLow: return "media-low-report";
    case kCoverOpen: return "cover-open-error";
    case kOffline: return "offline-report";
    case kOther: return "other-error";
    case kDrawerOpen: return kDrawerOpenKeyword;
  }
  return "";
}

bool Status::Ready() const { return !offline && !cover_open && !paper_out && !stopped_at_paper_end && !error; }

unsigned Status::Reasons() const {
  unsigned reasons = 0;
  if (paper_out || stopped_at_paper_end) reasons |= kMediaEmpty;
  else if (paper_near_end) reasons |= kMediaLow;
  if (cover_open) reasons |= kCoverOpen;
  if (error) reasons |= kOther;
  // Offline for a cause of its own: the feed button, waiting to recover.
  if (offline && !(reasons & (kMediaEmpty | kCoverOpen | kOther))) reasons |= kOffline;
  if (drawer_open) reasons |= kDrawerOpen;
  return reasons;
}

std::string Status::Message() const {
  if (Ready()) return "";
  if (cover_open) return "Printer cover is open";
  if (paper_out || stopped_at_paper_end) return "Waiting for paper";
  if (cutter_error) return "Printer error: the cutter is stuck";
  if (unrecoverable_error) return "Printer error: switch the printer off and on again";
  if (head_too_hot) return "Print head is too hot: waiting for it to cool down";
  if (error) return "Printer error";
  if (feed_button) return "Paper is being fed by the button";
  return "Printer is offline";
}

void Reader::AskedRealTimeStatus() {
  for (int n = 1; n <= 4; n++) due_.push_back(n);
}

bool Reader::Take(const unsigned char* bytes, size_t length) {
  const Status before = status_;
  for (size_t i = 0; i < length; i++) {
    const uint8_t byte = bytes[i];
    if (block_length_ > 0) {
      if ((byte & 0x10) == 0) {
        block_[block_length_++] = byte;
        if (block_length_ == sizeof block_) Block(), block_length_ = 0;
        continue;
      }
      block_length_ = 0;  // a block cut short: the byte begins something new
    }
    if ((byte & 0x93) == 0x12) {  // 0xx1xx10: a real-time answer
      if (due_.empty()) continue;
      const int n = due_.front();
      due_.pop_front();
      answers_[n - 1] = byte;
      // The four answers tell the status together: one alone would show
      // the printer offline before the next tells why.
      if (n == 4)
        for (int k = 1; k <= 4; k++) RealTimeAnswer(k, answers_[k - 1]);
    } else if ((byte & 0x93) == 0x10) {  // 0xx1xx00: a block begins
      block_[0] = byte;
      block_length_ = 1;
    } else if ((byte & 0x90) == 0 && after_printing_due_ > 0) {  // 0xx0xxxx: GS r's answer
      after_printing_due_--;
      AfterPrintingAnswer(byte);
    }
  }
  return !(status_ == before);
}

// DLE EOT n's answer byte.
void Reader::RealTimeAnswer(int n, uint8_t byte) {
  switch (n) {
    case 1:  // bit 2 drawer pin 3, bit 3 offline
      status_.drawer_open = byte & 0x04;
      status_.offline = byte & 0x08;
      break;
    case 2:  // bit 2 cover open, bit 3 fed by the button, bit 5 stopped at the paper end, bit 6 an error
      status_.cover_open = byte & 0x04;
      status_.feed_button = byte & 0x08;
      status_.stopped_at_paper_end = byte & 0x20;
      status_.error = byte & 0x40;
      break;
    case 3:  // bit 2 recoverable, bit 3 cutter, bit 5 unrecoverable, bit 6 auto-recoverable
      status_.recoverable_error = byte & 0x04;
      status_.cutter_error = byte & 0x08;
      status_.unrecoverable_error = byte & 0x20;
      status_.head_too_hot = byte & 0x40;
      status_.error |= (byte & 0x6C) != 0;
      break;
    case 4:  // bits 2 and 3 near its end, bits 5 and 6 out
      status_.paper_near_end = byte & 0x0C;
      status_.paper_out = byte & 0x60;
      break;
  }
}

// A block of automatic status back.  Byte 1: bit 2 drawer pin 3, bit 3
// offline, bit 5 cover open, bit 6 fed by the button.  Byte 2: the errors,
// bits as DLE EOT 3's.  Byte 3: bits 0 and 1 near its end, bits 2 and 3
// out.  It tells everything at once, so it replaces what came before.
void Reader::Block() {
  blocks_++;
  status_.drawer_open = block_[0] & 0x04;
  status_.offline = block_[0] & 0x08;
  status_.cover_open = block_[0] & 0x20;
  status_.feed_button = block_[0] & 0x40;
  status_.recoverable_error = block_[1] & 0x04;
  status_.cutter_error = block_[1] & 0x08;
  status_.unrecoverable_error = block_[1] & 0x20;
  status_.head_too_hot = block_[1] & 0x40;
  status_.error = (block_[1] & 0x6C) != 0;
  status_.paper_near_end = block_[2] & 0x03;
  status_.paper_out = block_[2] & 0x0C;
  status_.stopped_at_paper_end = false;
}

// GS r 1's answer, the paper sensor: bits 0 and 1 near its end, bits 2
// and 3 out.
void Reader::AfterPrintingAnswer(uint8_t byte) {
  status_.paper_near_end = byte & 0x03;
  status_.paper_out = byte & 0x0C;
}

}  // namespace printer_status
