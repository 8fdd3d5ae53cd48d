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
#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "driver_facts.h"
#include "png_file.h"
#include "printer_font.h"

namespace printer_codes {
struct Symbol;
}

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

  // Events as they happened: a printed line's at the offset of its first
  // byte, when it is printed.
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
  struct CutMark {
    int y;
    bool partial;
  };
  using Bitmap = printer_font::Bitmap;

  // What is under way across the end of a piece: a run of NUL bytes, or
  // the data of a command too long to keep, which is skipped.
  enum class Open { kNothing, kNulRun, kSkip };

  // A character's look, as ESC !, ESC E, ESC G, ESC -, GS !, GS B and ESC V
  // set it.
  struct Style {
    int font = 0;                 // 0 font A, 1 font B
    int width = 1, height = 1;    // 1 to 8 times
    bool bold = false, double_strike = false, reverse = false, rotated = false;
    int underline = 0;            // dots: 0, 1 or 2
    bool operator==(const Style&) const = default;
  };
  // What is in the line buffer: characters and column images, each at its
  // place from the line's start, standing on the line's bottom.
  struct LinePiece {
    int x;
    Bitmap dots;
  };
  // A run of characters of one style in the line, for the events.
  struct LineText {
    Style style;
    std::string text;  // UTF-8
  };

  // Plays the commands of the piece s, which begins at stream offset base_;
  // returns where the first command that s cuts off begins.
  size_t PlayPiece(std::string_view s);
  // One command at pos of s; returns the position after it, or npos when it
  // is malformed, or when s ends inside it (need_more_ then tells that the
  // rest may still come).
  size_t Step(std::string_view s, size_t pos);
  // ESC, FS, GS and DLE commands, taken whole by their length.
  size_t Escape(std::string_view s, size_t pos);
  size_t EscCommand(std::string_view s, size_t pos, size_t end);
  size_t GsCommand(std::string_view s, size_t pos, size_t end);
  size_t FsCommand(std::string_view s, size_t pos, size_t end);
  size_t RasterImage(std::string_view s, size_t pos);
  size_t Cutter(std::string_view s, size_t pos);
  // Cuts, after feeding feed_units to the cutter unless it is -1.
  void Cut(size_t pos, bool partial, int feed_units);
  size_t StatusCommand(std::string_view s, size_t pos);
  // s ends inside the command at pos: before the end of the stream the
  // rest may come, at its end the command is truncated.
  size_t CutOff(size_t pos, std::string text);
  // A command that this printer takes whole and does nothing with.
  void Skipped(size_t pos, std::string_view s, size_t length, const std::string& why);
  // A run of NUL bytes that reaches the end of s before the end of the
  // stream goes on in the next piece.
  size_t Run(std::string_view s, size_t pos);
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
  long HorizontalDots(long units) const { return units * kDpi / horizontal_unit_; }
  long LineSpacing() const { return line_spacing_ < 0 ? kDpi / 6 : VerticalDots(line_spacing_); }

  // Text (receipt_text.cpp): characters into the line buffer, which is
  // printed by LF and the other print commands, or when it is full.
  size_t Text(std::string_view s, size_t pos);
  void AddCharacter(size_t offset, unsigned char byte);
  void AddToLine(size_t offset, Bitmap dots);
  void Tab();
  void SetTabs(std::string_view stops);
  void MoveInLine(long x);
  // Prints the line buffer at the head; returns its height, 0 when empty.
  // The paper is not moved: the command that printed it feeds.
  int PrintLine();
  // Prints the line and feeds: at least the line's height, and at least
  // the given dots.
  void PrintAndFeed(size_t offset, long dots, const char* what);
  // The print area: from the left margin, its width.
  int AreaLeft() const { return std::min(left_margin_, kDots - 1); }
  int AreaWidth() const { return std::max(1, std::min(print_width_, kDots - AreaLeft())); }
  // Where a thing of that width begins on the paper, by ESC a.
  int Aligned(int width) const;
  std::string Described(const Style& style) const;

  // Pictures, barcodes and 2D codes (receipt_graphics.cpp).
  // Prints a block at the head as ESC a places it and feeds past it.
  void PrintBlock(size_t offset, const Bitmap& block, const std::string& what);
  // Draws dots onto the paper at x, y of the paper; a set dot is ink.
  // Upside down (ESC {) it is turned about the paper's middle.
  void Draw(const Bitmap& dots, int x, int y);
  void ColumnImage(size_t pos, std::string_view command);
  void Graphics(size_t pos, std::string_view command, size_t data);
  void Barcode(size_t pos, std::string_view command);
  void TwoDimensionalCode(size_t pos, std::string_view command);
  void PrintSymbol(size_t pos, const std::string& name, const std::string& data, const printer_codes::Symbol& symbol,
                   int sx, int sy, const std::string& what);
  void PrintQr(size_t pos);
  void PrintPdf417(size_t pos);
  void DownloadedImage(size_t pos, std::string_view command);
  void NvImages(size_t pos, std::string_view command);
  void PrintStored(size_t pos, const Bitmap& image, int mode, const std::string& what);
  Bitmap HriLine(const std::string& text) const;
  // Column-ordered image data: each column bytes_per_column bytes, the top
  // dot in bit 7 of the first.
  static Bitmap Columns(const unsigned char* data, int columns, int bytes_per_column);

  int cutter_dots_;             // the head is this far from the cutter
  std::vector<uint8_t> paper_;  // kDots a row, rows grow as printing needs
  int paper_rows_ = 0;          // rows written into paper_
  int y_ = 0;                   // where the print head is
  std::vector<CutMark> cuts_;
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
  uint64_t open_count_ = 0;     // NUL bytes of the run, or bytes still to skip
  std::string open_text_;       // the event of a skipped command once it is passed
  std::string open_cut_off_;    // its event when the stream ends inside it
  uint64_t open_total_ = 0;     // of its data bytes
  bool open_error_ = false;     // whether its event is an error
  long command_from_y_ = 0;     // where the paper stood before the command
  Request request_ = Request::kNone;
  int parameter_ = 0;

  // Settings that ESC @ resets.
  int vertical_unit_ = kDpi;    // GS P: vertical units per inch
  int horizontal_unit_ = kDpi;  // and horizontal
  long line_spacing_ = -1;      // ESC 3 in units; -1: the default 1/6 inch
  bool upside_down_ = false;    // ESC {
  int upside_down_from_ = 0;    // where the upside-down block began
  Style style_;
  int char_spacing_ = 0;        // ESC SP, dots right of each character
  int align_ = 0;               // ESC a: 0 left, 1 centre, 2 right
  int left_margin_ = 0, print_width_ = kDots;  // GS L, GS W
  int code_page_ = 0, international_ = 0;      // ESC t, ESC R
  std::vector<int> tabs_;       // ESC D, in characters; empty: every 8
  bool tabs_cleared_ = false;   // ESC D with no stops
  int bar_height_ = 162, bar_module_ = 3, hri_ = 0, hri_font_ = 0;  // GS h, w, H, f

  // The line buffer.
  std::vector<LinePiece> line_;
  std::vector<LineText> line_text_;
  int line_x_ = 0;              // where the next character goes, from the line's start
  int line_end_ = 0;            // the right end of what is in it
  size_t line_offset_ = 0;      // of its first byte

  // 2D codes' settings and data (GS ( k), kept until printed again.
  int qr_module_ = 3, qr_correction_ = 48, qr_model_ = 50;
  std::string qr_data_;
  bool qr_stored_ = false;
  int pdf_columns_ = 0, pdf_rows_ = 0, pdf_module_ = 3, pdf_row_height_ = 3, pdf_level_ = -1;
  bool pdf_truncated_ = false, pdf_stored_ = false;
  std::string pdf_data_;

  // Stored pictures: GS ( L's graphic, GS *'s downloaded image, FS q's.
  Bitmap graphic_, downloaded_;
  int graphic_scale_x_ = 1, graphic_scale_y_ = 1;
  std::vector<Bitmap> nv_images_;
};
