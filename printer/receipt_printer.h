// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// A model of a 512-dot ESC/POS receipt printer at 180 dpi: it plays a
// printer byte stream onto a picture of the paper and notes every event that
// a person at the counter would notice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "png_file.h"

class ReceiptPrinter {
 public:
  static constexpr int kDots = 512;  // print head width
  static constexpr int kDpi = 180;   // dots per inch, both ways
  static constexpr int kMaxLength = 1 << 17;  // dots of paper drawn at most (18.5 m)
  // From the print head to the cutter, in dots: 13 mm, as on most 80 mm
  // receipt printers.
  static constexpr int kCutterDots = 92;

  explicit ReceiptPrinter(int cutter_dots = kCutterDots) : cutter_dots_(cutter_dots) {}

  struct Event {
    size_t offset;     // of the command's first byte in the stream
    std::string text;  // what happened
    bool error = false;  // a malformed or truncated command
  };

  // Plays the whole stream; stops at the first malformed command.
  void Play(const std::string& stream);

  // Events in stream order.
  const std::vector<Event>& events() const { return events_; }
  // True when a command was malformed or truncated.
  bool failed() const { return failed_; }

  // The paper as it came out: printed dots black, cuts drawn across as grey
  // dashes (long for a full cut, short with an uncut middle for a partial
  // one).  The paper ends where it was last fed or printed.
  png_file::Image Paper() const;

 private:
  struct Cut {
    int y;
    bool partial;
  };

  // One command at pos; returns the position after it, or npos when the
  // stream ends inside it.
  size_t Step(const std::string& s, size_t pos);
  size_t RasterImage(const std::string& s, size_t pos);
  size_t Cutter(const std::string& s, size_t pos);
  void Note(size_t offset, std::string text);
  void Fail(size_t offset, std::string text);
  void Feed(size_t offset, long dots, const char* what);
  void Reset();
  void EndUpsideDownBlock(int end = -1);
  void Ink(int x, int y);
  double Millimetres(long dots) const { return dots * 25.4 / kDpi; }
  // Motion units in printer dots.
  long VerticalDots(long units) const { return units * kDpi / vertical_unit_; }

  int cutter_dots_;             // the head is this far from the cutter
  std::vector<uint8_t> paper_;  // kDots a row, rows grow as printing needs
  int paper_rows_ = 0;          // rows written into paper_
  int y_ = 0;                   // where the print head is
  std::vector<Cut> cuts_;
  std::vector<Event> events_;
  bool failed_ = false;

  // Settings that ESC @ resets.
  int vertical_unit_ = kDpi;    // GS P: vertical units per inch
  long line_spacing_ = -1;      // ESC 3 in units; -1: the default 1/6 inch
  bool upside_down_ = false;    // ESC {
  int upside_down_from_ = 0;    // where the upside-down block began
};
