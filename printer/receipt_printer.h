// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// A model of a 512-dot ESC/POS receipt printer at 180 dpi: it plays a
// printer byte stream onto a picture of the paper and notes every event that
// a person at the counter would notice.  It takes the stream whole or in
// pieces as they arrive: fed in pieces, it draws each command once its last
// byte is in, and ends with the same paper and events as from the whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "driver_facts.h"
#include "png_file.h"

class ReceiptPrinter {
 public:
  static constexpr int kDots = tarkel::kHeadDots;  // print head width
  static constexpr int kDpi = tarkel::kHeadDpi;    // dots per inch, both ways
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

  // What a command asks of the printer besides ink and paper.
  enum class Request {
    kNone,
    kRealTimeStatus,   // DLE EOT n: answer at once, n = 1..4
    kTransmitStatus,   // GS r n: answer when its turn comes, n = 1, 2, 49, 50
    kAutomaticStatus,  // GS a n: send the status block on changes, n = the states
    kDrawerKick,       // ESC p: a pulse that opens drawer 1 or 2
  };
  // One command as it was played, for a printer that paces its paper and
  // answers status queries.
  struct Command {
    size_t end;          // offset after its last byte
    long paper_dots;     // how far it moved the paper
    Request request = Request::kNone;
    int parameter = 0;   // n, or the drawer of a kick
  };

  // Plays the whole stream; stops at the first malformed command.
  void Play(std::string_view stream);
  // Plays the next piece of the stream: every command it completes is
  // played at once, the start of one that it cuts off waits for the rest.
  void Write(std::string_view bytes);
  // The stream has ended: a command still cut off is truncated.
  void End();
  // Called for every command played, in stream order.
  void OnCommand(std::function<void(const Command&)> hook) { hook_ = std::move(hook); }

  // Events in stream order.
  const std::vector<Event>& events() const { return events_; }
  // True when a command was malformed or truncated.
  bool failed() const { return failed_; }
  // True when a malformed command stopped the play: nothing after it is
  // read.
  bool stopped() const { return stopped_; }

  // The paper as it came out: printed dots black, cuts drawn across as grey
  // dashes (long for a full cut, short with an uncut middle for a partial
  // one).  The paper ends where it was last fed or printed.
  png_file::Image Paper() const;

 private:
  struct Cut {
    int y;
    bool partial;
  };

  // What is under way across the end of a piece: a run of NUL bytes or of
  // text, or the data of an image too wide to draw, which is skipped.
  enum class Open { kNothing, kNulRun, kTextRun, kSkip };

  // Plays the commands of the piece s, which begins at stream offset base_;
  // returns where the first command that s cuts off begins.
  size_t PlayPiece(std::string_view s);
  // One command at pos of s; returns the position after it, or npos when it
  // is malformed, or when s ends inside it (need_more_ then tells that the
  // rest may still come).
  size_t Step(std::string_view s, size_t pos);
  size_t RasterImage(std::string_view s, size_t pos);
  size_t Cutter(std::string_view s, size_t pos);
  size_t StatusCommand(std::string_view s, size_t pos);
  // s ends inside the command at pos: before the end of the stream the
  // rest may come, at its end the command is truncated.
  size_t CutOff(size_t pos, std::string text);
  // A run of NUL bytes or text that reaches the end of s before the end of
  // the stream goes on in the next piece.
  size_t Run(std::string_view s, size_t pos, Open kind);
  void EndRun();
  void Played(size_t end);
  // Events at pos of the piece under play, or at a stream offset.
  void Note(size_t pos, std::string text) { AddEvent(base_ + pos, std::move(text), false); }
  void Fail(size_t pos, std::string text) { AddEvent(base_ + pos, std::move(text), true); }
  void AddEvent(size_t offset, std::string text, bool error);
  void Feed(size_t offset, long dots, const char* what);
  void Reset();
  void EndUpsideDownBlock(int end = -1);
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

  // The stream as it comes in pieces.
  std::function<void(const Command&)> hook_;
  std::string pending_;         // a command cut off at the end of the last piece
  size_t base_ = 0;             // stream offset of the piece under play
  size_t received_ = 0;         // bytes of the stream so far
  bool at_end_ = false;         // End was called: no more bytes will come
  bool need_more_ = false;      // the last Step ran into the end of its piece
  bool stopped_ = false;
  Open open_ = Open::kNothing;  // under way across pieces
  size_t open_offset_ = 0;      // where it began
  size_t open_count_ = 0;       // NUL bytes of the run, or image bytes still to skip
  std::string open_text_;       // the text of a text run; the message of a skipped image
  long open_width_ = 0, open_height_ = 0;  // the skipped image's size
  long command_from_y_ = 0;     // where the paper stood before the command
  Request request_ = Request::kNone;
  int parameter_ = 0;

  // Settings that ESC @ resets.
  int vertical_unit_ = kDpi;    // GS P: vertical units per inch
  long line_spacing_ = -1;      // ESC 3 in units; -1: the default 1/6 inch
  bool upside_down_ = false;    // ESC {
  int upside_down_from_ = 0;    // where the upside-down block began
};
