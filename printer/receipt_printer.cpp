// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0

#include "receipt_printer.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t npos = std::string::npos;

std::string Format(const char* format, auto... args) {
  char buffer[256];
  snprintf(buffer, sizeof buffer, format, args...);
  return buffer;
}

// A command's byte for messages: the letter, or its value in hex.
std::string Shown(unsigned char c) { return c >= 0x21 && c < 0x7F ? std::string(1, char(c)) : Format("%02X", c); }

// ESC or GS and its letter, for messages.
std::string Name(std::string_view s, size_t pos) {
  unsigned char c = s[pos], next = pos + 1 < s.size() ? s[pos + 1] : 0;
  const char* lead = c == 0x1B ? "ESC" : c == 0x1D ? "GS" : c == 0x1C ? "FS" : "";
  return std::string(lead) + " " + Shown(next);
}

// The number of parameter bytes that follow ESC x or GS x for the commands
// of ESC/POS that take a fixed count; -1 when it is not one of them.
int FixedParameters(unsigned char lead, unsigned char command) {
  if (lead == 0x1B) {
    switch (command) {
      case ' ': case '!': case '-': case '=': case '?': case 'E': case 'G': case 'M':
      case 'R': case 'U': case 'V': case 'a': case 'b': case 'd': case 'e': case 'r': case 't':
      case '3': case 'J': case '{':
        return 1;
      case '$': case '\\': return 2;
      case 'c': return 2;
      case '2': case '<': case '@': return 0;
    }
  } else if (lead == 0x1D) {
    switch (command) {
      case '!': case 'B': case 'H': case 'I': case 'a': case 'b': case 'f': case 'h': case 'r':
      case 'w': return 1;
      case 'L': case 'W': return 2;
    }
  }
  return -1;
}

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
  vertical_unit_ = kDpi;
  line_spacing_ = -1;
}

size_t ReceiptPrinter::CutOff(size_t pos, std::string text) {
  if (!at_end_) {
    need_more_ = true;
    return npos;
  }
  Fail(pos, std::move(text));
  return npos;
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
  const size_t left = s.size() - pos - 8;
  if (size > left) {
    if (too_wide && !at_end_) {
      // Nothing of it is drawn: its data is passed over as it comes, not kept.
      open_ = Open::kSkip;
      open_offset_ = base_ + pos;
      open_count_ = size - left;
      open_width_ = width, open_height_ = height;
      open_text_ = Format("GS v 0 image %ld dots wide is wider than the paper's %d", width * 8 * scale_x, kDots);
      return s.size();
    }
    return CutOff(pos, Format("GS v 0 of %ld x %ld bytes ends after %zu of its %zu data bytes", width, height,
                              left, size));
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
  const size_t rows_needed = size_t(y_ + height * scale_y) * kDots;
  if (paper_.size() < rows_needed) paper_.resize(std::max(paper_.size() * 2, rows_needed), 0);
  const unsigned char* data = reinterpret_cast<const unsigned char*>(s.data() + pos + 8);
  for (long row = 0; row < height; row++, data += width) {
    const int y = int(y_ + row * scale_y);
    uint8_t* dots = &paper_[size_t(y) * kDots];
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
    if (tall) std::copy(dots, dots + kDots, dots + kDots);
    paper_rows_ = std::max(paper_rows_, y + scale_y);
  }
  const char* modes[] = {"normal", "double width", "double height", "double width and height"};
  Note(pos, Format("image band %ld rows of %ld dots, %s", height, width * 8, modes[mode]));
  y_ += int(height * scale_y);
  return pos + 8 + size;
}

// GS V m [n]: cut, full (0, 48, 65) or partial (1, 49, 66).  The cutter
// lies cutter_dots_ past the head.  0, 1, 48 and 49 cut where the paper
// stands, through what was printed that far back; 65 and 66 first feed the
// paper at the head, plus n units, to the cutter, so the cut falls n units
// below it and that much paper again has passed the head when the next
// receipt begins.
size_t ReceiptPrinter::Cutter(std::string_view s, size_t pos) {
  if (pos + 3 > s.size()) return CutOff(pos, "GS V ends inside its parameters");
  unsigned char m = s[pos + 2];
  size_t end = pos + 3;
  bool partial;
  int cut_at;
  if (m == 0 || m == 48 || m == 1 || m == 49) {
    partial = m == 1 || m == 49;
    cut_at = std::max(0, y_ - cutter_dots_);
  } else if (m == 65 || m == 66) {
    if (pos + 4 > s.size()) return CutOff(pos, "GS V ends inside its parameters");
    partial = m == 66;
    cut_at = y_ + int(VerticalDots(static_cast<unsigned char>(s[pos + 3])));
    Feed(pos, cut_at + cutter_dots_ - y_, "feed to the cutter");
    end = pos + 4;
  } else {
    Fail(pos, Format("GS V with unknown cut %d", m));
    return npos;
  }
  EndUpsideDownBlock(cut_at);
  cuts_.push_back({cut_at, partial});
  Note(pos, partial ? "partial cut" : "full cut");
  return end;
}

// DLE EOT n, GS r n and GS a n: the printer's status, asked for or sent by
// itself.  They print nothing; the printer answers them from its state.
size_t ReceiptPrinter::StatusCommand(std::string_view s, size_t pos) {
  const unsigned char lead = s[pos], command = s[pos + 1], n = s[pos + 2];
  if (lead == 0x10) {
    static const char* const kAbout[] = {"printer", "offline cause", "error cause", "paper roll sensor"};
    if (n >= 1 && n <= 4) {
      request_ = Request::kRealTimeStatus, parameter_ = n;
      Note(pos, Format("real-time status request DLE EOT %d (%s)", n, kAbout[n - 1]));
    } else {
      Note(pos, Format("unknown real-time request DLE EOT %d, skipped", n));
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
  return pos + 3;
}

size_t ReceiptPrinter::Run(std::string_view s, size_t pos, Open kind) {
  auto belongs = [kind](unsigned char c) { return kind == Open::kNulRun ? c == 0 : c >= 0x20 && c < 0x7F; };
  size_t end = pos;
  while (end < s.size() && belongs(static_cast<unsigned char>(s[end]))) end++;
  if (open_ != kind) {
    open_ = kind;
    open_offset_ = base_ + pos;
    open_count_ = 0;
    open_text_.clear();
  }
  open_count_ += end - pos;
  if (kind == Open::kTextRun) open_text_.append(s.substr(pos, end - pos));
  if (end == s.size() && !at_end_) return end;  // it may go on in the next piece
  EndRun();
  return end;
}

void ReceiptPrinter::EndRun() {
  if (open_ == Open::kNulRun && open_count_ > 1) AddEvent(open_offset_, Format("%zu NUL bytes", open_count_), false);
  if (open_ == Open::kTextRun) AddEvent(open_offset_, "text \"" + open_text_ + "\", not drawn", false);
  open_ = Open::kNothing;
}

size_t ReceiptPrinter::Step(std::string_view s, size_t pos) {
  const unsigned char c = s[pos];
  auto need = [&](size_t count) { return pos + count <= s.size(); };
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };

  switch (c) {
    case 0x00:  // NUL: nothing for the printer
      return Run(s, pos, Open::kNulRun);
    case 0x0A: {  // LF: print and feed one line
      long spacing = line_spacing_ < 0 ? kDpi / 6 : VerticalDots(line_spacing_);
      Feed(pos, spacing, "line feed");
      return pos + 1;
    }
    case 0x0C: {  // FF: print and feed one line
      long spacing = line_spacing_ < 0 ? kDpi / 6 : VerticalDots(line_spacing_);
      if (spacing > 0) Feed(pos, spacing, "form feed");
      else Note(pos, "form feed");
      return pos + 1;
    }
    case 0x1E:  // RS: the buzzer
      Note(pos, "buzzer");
      return pos + 1;
    case 0x10:  // DLE: of its commands the printer knows DLE EOT n
      if (!need(2) && !at_end_) {
        need_more_ = true;
        return npos;
      }
      if (!need(2) || at(1) != 0x04) {
        Note(pos, "unknown byte 10, skipped");
        return pos + 1;
      }
      if (!need(3)) return CutOff(pos, "DLE EOT ends inside its parameters");
      return StatusCommand(s, pos);
    case 0x1B:
    case 0x1D: {
      if (!need(2)) return CutOff(pos, "the stream ends inside a command");
      const unsigned char command = at(1);
      if (c == 0x1D && command == 'v') {
        if (!need(3)) return CutOff(pos, "the stream ends inside a command");
        if (at(2) == '0') return RasterImage(s, pos);
        Note(pos, Format("unknown command GS v %02X, skipped", at(2)));
        return pos + 3;
      }
      if (c == 0x1D && command == 'V') return Cutter(s, pos);
      if (c == 0x1B && command == 'p') {  // ESC p m t1 t2: drawer kick
        if (!need(5)) return CutOff(pos, "ESC p ends inside its parameters");
        int pin = (at(2) & 1) ? 5 : 2;
        request_ = Request::kDrawerKick, parameter_ = pin == 2 ? 1 : 2;
        Note(pos, Format("drawer kick: drawer %d (pin %d), on %d ms, off %d ms", pin == 2 ? 1 : 2, pin,
                         at(3) * 2, at(4) * 2));
        return pos + 5;
      }
      if (c == 0x1B && command == '(') {  // ESC ( c nL nH data: not ESC/POS
        if (!need(5) || !need(5 + at(3) + 256u * at(4))) return CutOff(pos, "ESC ( ends inside its data");
        size_t length = at(3) + 256u * at(4);
        Note(pos, "unknown command ESC ( " + Shown(at(2)) + " with " + std::to_string(length) +
                      " data bytes, skipped");
        return pos + 5 + length;
      }
      if (c == 0x1D && command == 'P') {  // GS P x y: motion units
        if (!need(4)) return CutOff(pos, "GS P ends inside its parameters");
        vertical_unit_ = at(3) ? at(3) : kDpi;
        return pos + 4;  // the horizontal unit moves nothing that is modelled
      }
      int parameters = FixedParameters(c, command);
      if (parameters < 0) {
        Note(pos, "unknown command " + Name(s, pos) + ", skipped");
        return pos + 2;
      }
      if (!need(2 + parameters)) return CutOff(pos, Name(s, pos) + " ends inside its parameters");
      const size_t end = pos + 2 + parameters;
      if (c == 0x1D && (command == 'a' || command == 'r')) return StatusCommand(s, pos);
      if (c == 0x1D) {
        Note(pos, "command " + Name(s, pos) + " not modelled, skipped");
        return end;
      }
      switch (command) {
        case '@':
          Reset();
          Note(pos, "reset");
          break;
        case '2':
          line_spacing_ = -1;
          break;
        case '3':
          line_spacing_ = at(2);
          break;
        case 'J':
          Feed(pos, VerticalDots(at(2)), "feed");
          break;
        case '{':
          if ((at(2) & 1) && !upside_down_) {
            upside_down_ = true;
            upside_down_from_ = y_;
          } else if (!(at(2) & 1)) {
            EndUpsideDownBlock();
            upside_down_ = false;
          }
          break;
        case '=': case 'R': case 't': case 'c': case 'b':
          break;  // device, character set and sensor settings: nothing to see
        default:
          Note(pos, "command " + Name(s, pos) + " not modelled, skipped");
      }
      return end;
    }
    default:
      if (c >= 0x20 && c < 0x7F) return Run(s, pos, Open::kTextRun);
      Note(pos, Format("unknown byte %02X, skipped", c));
      return pos + 1;
  }
}

void ReceiptPrinter::Played(size_t end) {
  if (hook_) hook_({end, y_ - command_from_y_, request_, parameter_});
}

size_t ReceiptPrinter::PlayPiece(std::string_view s) {
  size_t pos = 0;
  if (open_ == Open::kSkip) {
    pos = std::min(open_count_, s.size());
    open_count_ -= pos;
    if (open_count_) return pos;
    open_ = Open::kNothing;
    AddEvent(open_offset_, open_text_, true);
    Played(base_ + pos);
  } else if (open_ != Open::kNothing) {
    pos = Run(s, 0, open_);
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
      const size_t size = size_t(open_width_) * size_t(open_height_);
      AddEvent(open_offset_,
               Format("GS v 0 of %ld x %ld bytes ends after %zu of its %zu data bytes", open_width_, open_height_,
                      size - open_count_, size),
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
  pending_.clear();
  EndUpsideDownBlock();
}

void ReceiptPrinter::Play(std::string_view stream) {
  Write(stream);
  End();
}

png_file::Image ReceiptPrinter::Paper() const {
  int height = std::max({y_, paper_rows_, 1});
  for (const Cut& cut : cuts_) height = std::max(height, cut.y + 1);
  png_file::Image image(kDots, height);
  image.dpi = kDpi;
  // The paper's ink (255 a dot) as grey levels.
  std::transform(paper_.begin(), paper_.begin() + std::min(paper_.size(), size_t(paper_rows_) * kDots),
                 image.grey.begin(), [](uint8_t ink) { return uint8_t(255 - ink); });
  for (const Cut& cut : cuts_) {
    for (int x = 0; x < kDots; x++) {
      bool dash = cut.partial ? (x % 8 < 3 && (x < kDots / 2 - 8 || x >= kDots / 2 + 8)) : x % 12 < 8;
      if (dash && image.grey[size_t(cut.y) * kDots + x] == 255) image.grey[size_t(cut.y) * kDots + x] = 155;
    }
  }
  return image;
}
