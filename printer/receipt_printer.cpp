// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// The printer model's stream: commands taken whole as they come, in pieces
// or at once, the paper's feeds and cuts, raster images and status.  Text
// is in receipt_text.cpp, pictures and codes in receipt_graphics.cpp.

#include "receipt_printer.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "escpos_length.h"
#include "receipt_format.h"

namespace {

constexpr size_t npos = std::string::npos;
using receipt_format::Format;

}  // namespace

void ReceiptPrinter::AddEvent(size_t offset, std::string text, bool error) {
  events_.push_back({offset, std::move(text), error});
  if (error) failed_ = true;
}

void ReceiptPrinter::Feed(size_t offset, long dots, const char* what) {
  if (dots <= 0) return;
  y_ = int(std::min<long>(y_ + dots, kMaxLength + 1L));  // play stops past the longest paper
  Note(offset, Format("%s %.1f mm", what, Millimetres(dots)));
}

// The printer prints the block that was sent upside down rotated by 180
// degrees, so that it reads the right way up from the other side.  The
// block ends at end, or where the paper stands.
void ReceiptPrinter::EndUpsideDownBlock(int end) {
  if (end < 0) end = y_;
  if (!upside_down_) return;
  int top = upside_down_from_, bottom = std::min(end, paper_rows_);
  for (int y = top; y < bottom; y++) {
    int mirror = top + bottom - 1 - y;
    if (mirror < y) break;
    uint8_t* a = &paper_[size_t(y) * kDots];
    uint8_t* b = &paper_[size_t(mirror) * kDots];
    if (mirror == y) {
      std::reverse(a, a + kDots);
    } else {
      std::reverse(a, a + kDots);
      std::reverse(b, b + kDots);
      std::swap_ranges(a, a + kDots, b);
    }
  }
  upside_down_from_ = end;
}

void ReceiptPrinter::Reset() {
  EndUpsideDownBlock();
  upside_down_ = false;
  vertical_unit_ = horizontal_unit_ = kDpi;
  line_spacing_ = -1;
  // The line buffer is cleared, its text never printed.
  line_.clear();
  line_text_.clear();
  line_x_ = line_end_ = 0;
  style_ = Style();
  char_spacing_ = align_ = left_margin_ = 0;
  print_width_ = kDots;
  code_page_ = international_ = 0;
  tabs_.clear();
  tabs_cleared_ = false;
  bar_height_ = 162, bar_module_ = 3, hri_ = 0, hri_font_ = 0;
}

size_t ReceiptPrinter::CutOff(size_t pos, std::string text) {
  if (!at_end_) {
    need_more_ = true;
    return npos;
  }
  Fail(pos, std::move(text));
  return npos;
}

void ReceiptPrinter::Skipped(size_t pos, std::string_view s, size_t length, const std::string& why) {
  Note(pos, Format("%s (%zu bytes): %s, skipped", escpos::Name(s, pos).c_str(), length, why.c_str()));
}

// GS v 0 m xL xH yL yH d1...dk: a raster image, printed at the head and fed
// past.
size_t ReceiptPrinter::RasterImage(std::string_view s, size_t pos) {
  if (pos + 8 > s.size()) return CutOff(pos, "GS v 0 ends inside its parameters");
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  int mode = byte(3) & 0x0F;  // 0 to 3, or '0' to '3'
  long width = byte(4) + 256L * byte(5), height = byte(6) + 256L * byte(7);
  // At most 65535 x 65535 bytes: below 4 GiB, so within a 32-bit size_t.
  size_t size = size_t(width) * size_t(height);
  if (mode > 3) {
    Fail(pos, Format("GS v 0 with unknown mode %d", byte(3)));
    return npos;
  }
  const bool wide = mode & 1, tall = mode & 2;
  const int scale_x = wide ? 2 : 1, scale_y = tall ? 2 : 1;
  if (y_ + height * scale_y > kMaxLength) {
    Fail(pos, Format("GS v 0 image would run past %.1f m of paper", kMaxLength / double(kDpi) * 0.0254));
    return npos;
  }
  const bool too_wide = width * 8 * scale_x > kDots;
  // Compared with what is left of the stream: pos + 8 + size can pass
  // the largest size_t of a 32-bit machine.
  const size_t arrived = s.size() - pos - 8;
  if (size > arrived) {
    if (too_wide && !at_end_) {
      // Nothing of it is drawn: its data is passed over as it comes, not kept.
      open_ = Open::kSkip;
      open_offset_ = base_ + pos;
      open_count_ = size - arrived;
      open_text_ = Format("GS v 0 image %ld dots wide is wider than the paper's %d", width * 8 * scale_x, kDots);
      open_cut_off_ = Format("GS v 0 of %ld x %ld bytes ends after", width, height);
      open_total_ = size;
      open_error_ = true;
      return s.size();
    }
    return CutOff(pos, Format("GS v 0 of %ld x %ld bytes ends after %zu of its %zu data bytes", width, height,
                              arrived, size));
  }
  if (too_wide) {
    Fail(pos, Format("GS v 0 image %ld dots wide is wider than the paper's %d", width * 8 * scale_x, kDots));
    return pos + 8 + size;
  }
  // Each data byte is eight dots, the leftmost in its top bit.
  static const auto kDotsOfByte = [] {
    std::array<std::array<uint8_t, 8>, 256> table{};
    for (int b = 0; b < 256; b++)
      for (int bit = 0; bit < 8; bit++) table[b][bit] = (b & (0x80 >> bit)) ? 255 : 0;
    return table;
  }();
  // ESC a and GS L place the image within the print area.
  const int left = Aligned(int(width * 8 * scale_x));
  const size_t rows_needed = size_t(y_ + height * scale_y) * kDots;
  if (paper_.size() < rows_needed) paper_.resize(std::max(paper_.size() * 2, rows_needed), 0);
  const unsigned char* data = reinterpret_cast<const unsigned char*>(s.data() + pos + 8);
  for (long row = 0; row < height; row++, data += width) {
    const int y = int(y_ + row * scale_y);
    uint8_t* line = &paper_[size_t(y) * kDots];
    uint8_t* dots = line + left;
    bool inked = false;
    for (long i = 0; i < width; i++) {
      if (!data[i]) continue;
      inked = true;
      const auto& eight = kDotsOfByte[data[i]];
      if (!wide) {
        uint64_t now, more;
        memcpy(&now, dots + i * 8, 8), memcpy(&more, eight.data(), 8);
        now |= more;
        memcpy(dots + i * 8, &now, 8);
        continue;
      }
      for (int bit = 0; bit < 8; bit++) dots[(i * 8 + bit) * 2] |= eight[bit], dots[(i * 8 + bit) * 2 + 1] |= eight[bit];
    }
    if (!inked) continue;
    if (tall) std::copy(line, line + kDots, line + kDots);
    paper_rows_ = std::max(paper_rows_, y + scale_y);
  }
  const char* modes[] = {"normal", "double width", "double height", "double width and height"};
  Note(pos, Format("image band %ld rows of %ld dots, %s", height, width * 8, modes[mode]));
  y_ += int(height * scale_y);
  return pos + 8 + size;
}

// GS V m [n]: cut, full (0, 48, 65, 97, 103) or partial (1, 49, 66, 98,
// 104).  The cutter lies cutter_dots_ past the head.  0, 1, 48 and 49 cut
// where the paper stands, through what was printed that far back; the
// others first feed the paper at the head, plus n units, to the cutter, so
// the cut falls n units below it and that much paper again has passed the
// head when the next receipt begins.  What is in the line buffer is
// printed first.
size_t ReceiptPrinter::Cutter(std::string_view s, size_t pos) {
  if (pos + 3 > s.size()) return CutOff(pos, "GS V ends inside its parameters");
  const unsigned char m = s[pos + 2];
  const bool feeds = m == 65 || m == 66 || m == 97 || m == 98 || m == 103 || m == 104;
  if (!feeds && m != 0 && m != 48 && m != 1 && m != 49) {
    Fail(pos, Format("GS V with unknown cut %d", m));
    return npos;
  }
  if (feeds && pos + 4 > s.size()) return CutOff(pos, "GS V ends inside its parameters");
  Cut(pos, m == 1 || m == 49 || m == 66 || m == 98 || m == 104,
      feeds ? static_cast<unsigned char>(s[pos + 3]) : -1);
  return pos + (feeds ? 4 : 3);
}

void ReceiptPrinter::Cut(size_t pos, bool partial, int feed_units) {
  if (!line_.empty()) PrintAndFeed(pos, 0, nullptr);
  int cut_at = std::max(0, y_ - cutter_dots_);
  if (feed_units >= 0) {
    cut_at = y_ + int(VerticalDots(feed_units));
    Feed(pos, cut_at + cutter_dots_ - y_, "feed to the cutter");
  }
  EndUpsideDownBlock(cut_at);
  cuts_.push_back({cut_at, partial});
  Note(pos, partial ? "partial cut" : "full cut");
}

// DLE EOT n, GS r n and GS a n: the printer's status, asked for or sent by
// itself.  They print nothing; the printer answers them from its state.
size_t ReceiptPrinter::StatusCommand(std::string_view s, size_t pos) {
  const unsigned char lead = s[pos], command = s[pos + 1], n = s[pos + 2];
  if (lead == 0x10 && command == 0x14) {
    if (n == 1) {  // DLE DC4 1 m t: a drawer pulse of t x 100 ms, as it arrives
      const unsigned char m = s[pos + 3], t = s[pos + 4];
      request_ = Request::kDrawerKick, parameter_ = (m & 1) + 1;
      Note(pos, Format("real-time drawer pulse DLE DC4: drawer %d (pin %d), %d ms", (m & 1) + 1, m & 1 ? 5 : 2,
                       t * 100));
    } else {
      Note(pos, Format("real-time request DLE DC4 %d, not modelled, skipped", n));
    }
  } else if (lead == 0x10 && command == 0x05) {
    Note(pos, Format("real-time request DLE ENQ %d, not modelled, skipped", n));
  } else if (lead == 0x10) {
    static const char* const kAbout[] = {"printer", "offline cause", "error cause", "paper roll sensor"};
    if (n >= 1 && n <= 4) {
      request_ = Request::kRealTimeStatus, parameter_ = n;
      Note(pos, Format("real-time status request DLE EOT %d (%s)", n, kAbout[n - 1]));
    } else {
      Note(pos, Format("%s real-time request DLE EOT %d, skipped", n == 7 || n == 8 ? "unmodelled" : "unknown", n));
    }
  } else if (command == 'r') {
    if (n == 1 || n == 49 || n == 2 || n == 50) {
      request_ = Request::kTransmitStatus, parameter_ = n;
      Note(pos, Format("transmit status GS r %d (%s)", n, n == 1 || n == 49 ? "paper sensor" : "drawer"));
    } else {
      Note(pos, Format("unknown status request GS r %d, skipped", n));
    }
  } else {
    request_ = Request::kAutomaticStatus, parameter_ = n & 0x0F;
    std::string states;
    static const char* const kStates[] = {"drawer", "online and offline", "errors", "paper sensor"};
    for (int bit = 0; bit < 4; bit++)
      if (n & (1 << bit)) states += (states.empty() ? "" : ", ") + std::string(kStates[bit]);
    Note(pos, states.empty() ? "automatic status back off" : "automatic status back on: " + states);
  }
  return pos + size_t(escpos::CommandLength(s, pos));
}

size_t ReceiptPrinter::Run(std::string_view s, size_t pos) {
  size_t end = pos;
  while (end < s.size() && s[end] == 0) end++;
  if (open_ != Open::kNulRun) {
    open_ = Open::kNulRun;
    open_offset_ = base_ + pos;
    open_count_ = 0;
  }
  open_count_ += end - pos;
  if (end == s.size() && !at_end_) return end;  // it may go on in the next piece
  EndRun();
  return end;
}

void ReceiptPrinter::EndRun() {
  if (open_ == Open::kNulRun && open_count_ > 1)
    AddEvent(open_offset_, Format("%llu NUL bytes", (unsigned long long)open_count_), false);
  open_ = Open::kNothing;
}

size_t ReceiptPrinter::Step(std::string_view s, size_t pos) {
  const unsigned char c = s[pos];
  if (c >= 0x20) return Text(s, pos);
  switch (c) {
    case 0x00:  // NUL: nothing for the printer
      return Run(s, pos);
    case 0x09:  // HT: the next tab stop
      Tab();
      return pos + 1;
    case 0x0A:  // LF: print and feed one line
      PrintAndFeed(pos, LineSpacing(), "line feed");
      return pos + 1;
    case 0x0C:  // FF: in standard mode, what is in the line buffer prints and the paper feeds as for LF
      if (LineSpacing() > 0 || !line_.empty()) PrintAndFeed(pos, LineSpacing(), "form feed");
      else Note(pos, "form feed");
      return pos + 1;
    case 0x0D:  // CR: with automatic line feed off, nothing
      return pos + 1;
    case 0x1E:  // RS: the buzzer
      Note(pos, "buzzer");
      return pos + 1;
    case 0x07:  // BEL: another family's buzzer
      Note(pos, "BEL: a buzzer of another printer family, not this printer's");
      return pos + 1;
    case 0x10:
    case 0x1B:
    case 0x1C:
    case 0x1D:
      return Escape(s, pos);
    default:
      Note(pos, Format("unknown byte %02X, skipped", c));
      return pos + 1;
  }
}

// An ESC, FS, GS or DLE command: its length first, then what it does.
size_t ReceiptPrinter::Escape(std::string_view s, size_t pos) {
  const unsigned char lead = s[pos];
  if (pos + 1 >= s.size()) {
    if (!at_end_) return CutOff(pos, "");
    if (lead == 0x10) {
      Note(pos, "unknown byte 10, skipped");
      return pos + 1;
    }
    return CutOff(pos, "the stream ends inside a command");
  }
  const unsigned char letter = s[pos + 1];
  // Raster images keep their own path: too wide, they are skipped as
  // they come rather than kept.
  if (lead == 0x1D && letter == 'v' && pos + 2 < s.size() && s[pos + 2] == '0') {
    if (!line_.empty()) PrintAndFeed(pos, 0, "line printed");
    return RasterImage(s, pos);
  }
  const uint64_t length = escpos::CommandLength(s, pos);
  if (length == escpos::kMore) return CutOff(pos, escpos::Name(s, pos) + " ends inside its parameters");
  if (length == escpos::kUnknown) {
    if (lead == 0x10) {
      Note(pos, "unknown byte 10, skipped");
      return pos + 1;
    }
    Note(pos, "unknown command " + escpos::Name(s, pos) + ", 2 bytes skipped");
    return pos + 2;
  }
  const size_t left = s.size() - pos;
  if (length > left) {
    // Data that this printer would not keep is passed over as it comes.
    constexpr uint64_t kKept = 1 << 24;
    const bool stored = (lead == 0x1D && (letter == '(' || letter == '8') && pos + 2 < s.size() && s[pos + 2] == 'L');
    if (length > kKept && !at_end_ && !stored) {
      open_ = Open::kSkip;
      open_offset_ = base_ + pos;
      open_count_ = length - left;
      open_text_ = Format("%s (%llu bytes): too long to keep, skipped", escpos::Name(s, pos).c_str(),
                          (unsigned long long)length);
      open_cut_off_ = escpos::Name(s, pos) + " ends after";
      open_total_ = length;
      open_error_ = false;
      return s.size();
    }
    if (length > kKept && stored) {
      Fail(pos, Format("%s of %llu bytes is larger than the printer's memory", escpos::Name(s, pos).c_str(),
                       (unsigned long long)length));
      return npos;
    }
    return CutOff(pos, Format("%s ends inside its parameters, after %zu of its %llu bytes",
                              escpos::Name(s, pos).c_str(), left, (unsigned long long)length));
  }
  const size_t end = pos + size_t(length);
  switch (lead) {
    case 0x10: return StatusCommand(s, pos);
    case 0x1B: return EscCommand(s, pos, end);
    case 0x1C: return FsCommand(s, pos, end);
    default: return GsCommand(s, pos, end);
  }
}

size_t ReceiptPrinter::EscCommand(std::string_view s, size_t pos, size_t end) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  const std::string_view command = s.substr(pos, end - pos);
  const unsigned char n = end - pos > 2 ? at(2) : 0;
  switch (at(1)) {
    case '@':
      Reset();
      Note(pos, "reset");
      break;
    case '2': line_spacing_ = -1; break;
    case '3': line_spacing_ = n; break;
    case 'J': PrintAndFeed(pos, VerticalDots(n), "feed"); break;
    case 'd': PrintAndFeed(pos, n * LineSpacing(), Format("feed %d lines:", n).c_str()); break;
    case '{':
      if ((n & 1) && !upside_down_) {
        upside_down_ = true;
        upside_down_from_ = y_;
      } else if (!(n & 1)) {
        EndUpsideDownBlock();
        upside_down_ = false;
      }
      break;
    case 'p': {  // ESC p m t1 t2: drawer kick
      const int pin = (n & 1) ? 5 : 2;
      request_ = Request::kDrawerKick, parameter_ = pin == 2 ? 1 : 2;
      Note(pos, Format("drawer kick: drawer %d (pin %d), on %d ms, off %d ms", pin == 2 ? 1 : 2, pin, at(3) * 2,
                       at(4) * 2));
      break;
    }
    case 'i': case 'm':  // the older full and partial cuts
      Cut(pos, at(1) == 'm', -1);
      break;
    case ' ': char_spacing_ = int(HorizontalDots(n)); break;
    case '!':
      style_.font = n & 1;
      style_.bold = n & 8;
      style_.height = n & 16 ? 2 : 1;
      style_.width = n & 32 ? 2 : 1;
      style_.underline = n & 128 ? 1 : 0;
      break;
    case 'E': style_.bold = n & 1; break;
    case 'G': style_.double_strike = n & 1; break;
    case '-':
      if (n == 0 || n == 48) style_.underline = 0;
      else if (n == 1 || n == 49) style_.underline = 1;
      else if (n == 2 || n == 50) style_.underline = 2;
      break;
    case 'M':
      if (n == 0 || n == 48 || n == 1 || n == 49) style_.font = n & 1;
      else Note(pos, Format("ESC M %d: this printer has fonts A and B only", n));
      break;
    case 'V': style_.rotated = n == 1 || n == 49 || n == 2 || n == 50; break;
    case 'a':
      if (n <= 2 || (n >= 48 && n <= 50)) align_ = n % 48;
      break;
    case '$': MoveInLine(HorizontalDots(at(2) + 256 * at(3))); break;
    case '\\': MoveInLine(line_x_ + HorizontalDots(int16_t(at(2) | at(3) << 8))); break;
    case 'D': SetTabs(command.substr(2, command.size() - 3)); break;
    case 't':
      if (printer_font::KnownCodePage(n)) code_page_ = n;
      else Note(pos, Format("ESC t %d: no such code page, %s kept", n, printer_font::CodePageName(code_page_).c_str()));
      break;
    case 'R':
      if (n < 16) international_ = n;
      else Note(pos, Format("ESC R %d: no such international set", n));
      break;
    case '*': ColumnImage(pos, command); break;
    case 'B': Skipped(pos, s, command.size(), "a buzzer of another printer family, not this printer's"); break;
    case 'Z': Skipped(pos, s, command.size(), "another printer family's 2D code, not this printer's"); break;
    case '(': Skipped(pos, s, command.size(), "not this printer's"); break;
    case '=': case 'b': case 'c': case 'U': case 'r': case 'u': case 'v': case '<':
      break;  // devices, sensors, panel keys, head direction: nothing to see
    case 'L': case 'S': case 'T': case 'W':
      Skipped(pos, s, command.size(), "page mode, not modelled");
      break;
    case 'e': case 'K':
      Skipped(pos, s, command.size(), "reverse feed, not modelled");
      break;
    case '%': case '&': case '?':
      Skipped(pos, s, command.size(), "user-defined characters, not modelled");
      break;
    default:
      Skipped(pos, s, command.size(), "not modelled");
  }
  return end;
}

size_t ReceiptPrinter::GsCommand(std::string_view s, size_t pos, size_t end) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  const std::string_view command = s.substr(pos, end - pos);
  const unsigned char n = end - pos > 2 ? at(2) : 0;
  switch (at(1)) {
    case 'V': return Cutter(s, pos);
    case 'a': case 'r': return StatusCommand(s, pos);
    case 'P':  // GS P x y: motion units
      horizontal_unit_ = n ? n : kDpi;
      vertical_unit_ = at(3) ? at(3) : kDpi;
      break;
    case '!':
      if ((n >> 4) <= 7 && (n & 15) <= 7) style_.width = (n >> 4) + 1, style_.height = (n & 15) + 1;
      else Note(pos, Format("GS ! %02X: sizes go from 1 to 8, ignored", n));
      break;
    case 'B': style_.reverse = n & 1; break;
    case 'L': left_margin_ = int(HorizontalDots(at(2) + 256 * at(3))); break;
    case 'W': print_width_ = int(HorizontalDots(at(2) + 256 * at(3))); break;
    case 'h': bar_height_ = std::max<int>(1, n); break;
    case 'w':
      if (n >= 1 && n <= 6) bar_module_ = n;
      break;
    case 'H': hri_ = n % 48 <= 3 ? n % 48 : 0; break;
    case 'f': hri_font_ = n & 1; break;
    case 'k': Barcode(pos, command); break;
    case '(':
      if (at(2) == 'k') TwoDimensionalCode(pos, command);
      else if (at(2) == 'L') Graphics(pos, command, 5);
      else Skipped(pos, s, command.size(), "not modelled");
      break;
    case '8':
      if (at(2) == 'L') Graphics(pos, command, 7);
      else Skipped(pos, s, command.size(), "not modelled");
      break;
    case '*': DownloadedImage(pos, command); break;
    case '/':
      if (downloaded_.dots.empty()) Note(pos, "GS /: no downloaded image, nothing printed");
      else PrintStored(pos, downloaded_, n, "downloaded image");
      break;
    case 'Z': Skipped(pos, s, command.size(), "another printer family's 2D code, not this printer's"); break;
    case 'I': Skipped(pos, s, command.size(), "printer ID, not answered"); break;
    case 'b': case 'E': case 'T': case ':':
      break;  // smoothing, density, macros: nothing to see
    case '$': case '\\':
      Skipped(pos, s, command.size(), "page mode, not modelled");
      break;
    default:
      Skipped(pos, s, command.size(), "not modelled");
  }
  return end;
}

size_t ReceiptPrinter::FsCommand(std::string_view s, size_t pos, size_t end) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  const std::string_view command = s.substr(pos, end - pos);
  switch (at(1)) {
    case 'q': NvImages(pos, command); break;
    case 'p': {  // FS p n m: an NV image, 1 on
      const int n = at(2);
      if (n < 1 || size_t(n) > nv_images_.size() || nv_images_[size_t(n - 1)].dots.empty())
        Note(pos, Format("FS p %d: no NV image %d stored, nothing printed", n, n));
      else
        PrintStored(pos, nv_images_[size_t(n - 1)], at(3), Format("NV image %d", n));
      break;
    }
    case '.': break;  // Kanji off: the one-byte characters it already prints
    default:
      Skipped(pos, s, command.size(), "Kanji mode, not modelled");
  }
  return end;
}

void ReceiptPrinter::Played(size_t end) {
  if (hook_) hook_({end, y_ - command_from_y_, request_, parameter_});
}

size_t ReceiptPrinter::PlayPiece(std::string_view s) {
  size_t pos = 0;
  if (open_ == Open::kSkip) {
    pos = size_t(std::min<uint64_t>(open_count_, s.size()));
    open_count_ -= pos;
    if (open_count_) return pos;
    open_ = Open::kNothing;
    AddEvent(open_offset_, open_text_, open_error_);
    Played(base_ + pos);
  } else if (open_ != Open::kNothing) {
    pos = Run(s, 0);
    if (open_ != Open::kNothing) return pos;
    Played(base_ + pos);
  }
  while (pos < s.size()) {
    command_from_y_ = y_;
    request_ = Request::kNone, parameter_ = 0;
    size_t next = Step(s, pos);
    if (need_more_) {
      need_more_ = false;
      return pos;
    }
    if (next == npos) {
      stopped_ = true;
      return s.size();
    }
    if (y_ > kMaxLength) {
      Fail(pos, Format("the paper would be longer than %.1f m", kMaxLength / double(kDpi) * 0.0254));
      stopped_ = true;
      return s.size();
    }
    if (open_ == Open::kNothing) Played(base_ + next);
    pos = next;
  }
  return pos;
}

void ReceiptPrinter::Write(std::string_view bytes) {
  if (at_end_) return;
  const size_t offset = received_;
  received_ += bytes.size();
  if (stopped_) return;
  if (pending_.empty()) {
    base_ = offset;
    size_t pos = PlayPiece(bytes);
    if (!stopped_ && pos < bytes.size()) pending_.assign(bytes.substr(pos));
  } else {
    base_ = offset - pending_.size();
    pending_.append(bytes);
    size_t pos = PlayPiece(pending_);
    pending_.erase(0, stopped_ ? pending_.size() : pos);
  }
}

void ReceiptPrinter::End() {
  if (at_end_) return;
  at_end_ = true;
  if (!stopped_) {
    if (open_ == Open::kSkip) {
      AddEvent(open_offset_,
               open_cut_off_ + Format(" %llu of its %llu data bytes", (unsigned long long)(open_total_ - open_count_),
                                      (unsigned long long)open_total_),
               true);
      open_ = Open::kNothing;
      stopped_ = true;
    } else if (open_ != Open::kNothing) {
      EndRun();
      Played(received_);
    } else if (!pending_.empty()) {
      base_ = received_ - pending_.size();
      PlayPiece(pending_);
    }
  }
  // A line that no LF printed comes out with the end of the job.
  if (!stopped_ && !line_.empty()) y_ += PrintLine();
  pending_.clear();
  EndUpsideDownBlock();
}

void ReceiptPrinter::Play(std::string_view stream) {
  Write(stream);
  End();
}

png_file::Image ReceiptPrinter::Paper() const {
  int height = std::max({y_, paper_rows_, 1});
  for (const CutMark& cut : cuts_) height = std::max(height, cut.y + 1);
  png_file::Image image(kDots, height);
  image.dpi = kDpi;
  // The paper's ink (255 a dot) as grey levels.
  std::transform(paper_.begin(), paper_.begin() + std::min(paper_.size(), size_t(paper_rows_) * kDots),
                 image.grey.begin(), [](uint8_t ink) { return uint8_t(255 - ink); });
  for (const CutMark& cut : cuts_) {
    for (int x = 0; x < kDots; x++) {
      bool dash = cut.partial ? (x % 8 < 3 && (x < kDots / 2 - 8 || x >= kDots / 2 + 8)) : x % 12 < 8;
      if (dash && image.grey[size_t(cut.y) * kDots + x] == 255) image.grey[size_t(cut.y) * kDots + x] = 155;
    }
  }
  return image;
}
