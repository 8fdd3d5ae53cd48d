// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0

#include "receipt_printer.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr size_t npos = std::string::npos;

std::string Format(const char* format, auto... args) {
  char buffer[256];
  snprintf(buffer, sizeof buffer, format, args...);
  return buffer;
}

// ESC or GS and its letter, for messages.
std::string Name(const std::string& s, size_t pos) {
  unsigned char c = s[pos], next = pos + 1 < s.size() ? s[pos + 1] : 0;
  const char* lead = c == 0x1B ? "ESC" : c == 0x1D ? "GS" : c == 0x1C ? "FS" : "";
  if (next >= 0x21 && next < 0x7F) return Format("%s %c", lead, next);
  return Format("%s %02X", lead, next);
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

void ReceiptPrinter::Note(size_t offset, std::string text) {
  events_.push_back({offset, std::move(text), false});
}

void ReceiptPrinter::Fail(size_t offset, std::string text) {
  events_.push_back({offset, std::move(text), true});
  failed_ = true;
}

void ReceiptPrinter::Ink(int x, int y) {
  if (x < 0 || x >= kDots || y < 0) return;
  if (y >= paper_rows_) {
    paper_rows_ = y + 1;
    if (paper_.size() < size_t(paper_rows_) * kDots)
      paper_.resize(std::max(paper_.size() * 2, size_t(paper_rows_) * kDots), 0);
  }
  paper_[size_t(y) * kDots + x] = 255;
}

void ReceiptPrinter::Feed(size_t offset, long dots, const char* what) {
  if (dots <= 0) return;
  y_ = int(std::min<long>(y_ + dots, kMaxLength + 1L));  // Play stops past the longest paper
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

// GS v 0 m xL xH yL yH d1...dk: a raster image, printed at the head and fed
// past.
size_t ReceiptPrinter::RasterImage(const std::string& s, size_t pos) {
  if (pos + 8 > s.size()) {
    Fail(pos, "GS v 0 ends inside its parameters");
    return npos;
  }
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  int mode = byte(3) & 0x0F;  // 0 to 3, or '0' to '3'
  long width = byte(4) + 256L * byte(5), height = byte(6) + 256L * byte(7);
  // At most 65535 x 65535 bytes: below 4 GiB, so within a 32-bit size_t.
  size_t size = size_t(width) * size_t(height);
  if (mode > 3) {
    Fail(pos, Format("GS v 0 with unknown mode %d", byte(3)));
    return npos;
  }
  bool wide = mode & 1, tall = mode & 2;
  if (y_ + height * (tall ? 2 : 1) > kMaxLength) {
    Fail(pos, Format("GS v 0 image would run past %.1f m of paper", kMaxLength / double(kDpi) * 0.0254));
    return npos;
  }
  // Compared with what is left of the stream: pos + 8 + size can pass
  // the largest size_t of a 32-bit machine.
  if (size > s.size() - pos - 8) {
    Fail(pos, Format("GS v 0 of %ld x %ld bytes ends after %zu of its %zu data bytes", width, height,
                     s.size() - pos - 8, size));
    return npos;
  }
  if (width * 8 * (wide ? 2 : 1) > kDots) {
    Fail(pos, Format("GS v 0 image %ld dots wide is wider than the paper's %d", width * 8 * (wide ? 2 : 1), kDots));
    return pos + 8 + size;
  }
  const unsigned char* data = reinterpret_cast<const unsigned char*>(s.data() + pos + 8);
  for (long row = 0; row < height; row++)
    for (long x = 0; x < width * 8; x++)
      if (data[row * width + x / 8] & (0x80 >> (x % 8)))
        for (int dy = 0; dy < (tall ? 2 : 1); dy++)
          for (int dx = 0; dx < (wide ? 2 : 1); dx++)
            Ink(int(x * (wide ? 2 : 1) + dx), int(y_ + row * (tall ? 2 : 1) + dy));
  const char* modes[] = {"normal", "double width", "double height", "double width and height"};
  Note(pos, Format("image band %ld rows of %ld dots, %s", height, width * 8, modes[mode]));
  y_ += int(height * (tall ? 2 : 1));
  return pos + 8 + size;
}

// GS V m [n]: cut, full (0, 48, 65) or partial (1, 49, 66).  The cutter
// lies cutter_dots_ past the head.  0, 1, 48 and 49 cut where the paper
// stands, through what was printed that far back; 65 and 66 first feed the
// paper at the head, plus n units, to the cutter, so the cut falls n units
// below it and that much paper again has passed the head when the next
// receipt begins.
size_t ReceiptPrinter::Cutter(const std::string& s, size_t pos) {
  if (pos + 3 > s.size()) {
    Fail(pos, "GS V ends inside its parameters");
    return npos;
  }
  unsigned char m = s[pos + 2];
  size_t end = pos + 3;
  bool partial;
  int cut_at;
  if (m == 0 || m == 48 || m == 1 || m == 49) {
    partial = m == 1 || m == 49;
    cut_at = std::max(0, y_ - cutter_dots_);
  } else if (m == 65 || m == 66) {
    if (pos + 4 > s.size()) {
      Fail(pos, "GS V ends inside its parameters");
      return npos;
    }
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

size_t ReceiptPrinter::Step(const std::string& s, size_t pos) {
  const unsigned char c = s[pos];
  auto need = [&](size_t count) { return pos + count <= s.size(); };
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };

  switch (c) {
    case 0x00: {  // NUL: nothing for the printer
      size_t end = pos;
      while (end < s.size() && s[end] == 0) end++;
      if (end - pos > 1) Note(pos, Format("%zu NUL bytes", end - pos));
      return end;
    }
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
    case 0x1B:
    case 0x1D: {
      if (!need(2)) {
        Fail(pos, "the stream ends inside a command");
        return npos;
      }
      const unsigned char command = at(1);
      if (c == 0x1D && command == 'v') {
        if (!need(3)) {
          Fail(pos, "the stream ends inside a command");
          return npos;
        }
        if (at(2) == '0') return RasterImage(s, pos);
        Note(pos, Format("unknown command GS v %02X, skipped", at(2)));
        return pos + 3;
      }
      if (c == 0x1D && command == 'V') return Cutter(s, pos);
      if (c == 0x1B && command == 'p') {  // ESC p m t1 t2: drawer kick
        if (!need(5)) {
          Fail(pos, "ESC p ends inside its parameters");
          return npos;
        }
        int pin = (at(2) & 1) ? 5 : 2;
        Note(pos, Format("drawer kick: drawer %d (pin %d), on %d ms, off %d ms", pin == 2 ? 1 : 2, pin,
                         at(3) * 2, at(4) * 2));
        return pos + 5;
      }
      if (c == 0x1B && command == '(') {  // ESC ( c nL nH data: not ESC/POS
        if (!need(5) || !need(5 + at(3) + 256u * at(4))) {
          Fail(pos, "ESC ( ends inside its data");
          return npos;
        }
        size_t length = at(3) + 256u * at(4);
        Note(pos, Format("unknown command ESC ( %c with %zu data bytes, skipped", at(2), length));
        return pos + 5 + length;
      }
      if (c == 0x1D && command == 'P') {  // GS P x y: motion units
        if (!need(4)) {
          Fail(pos, "GS P ends inside its parameters");
          return npos;
        }
        vertical_unit_ = at(3) ? at(3) : kDpi;
        return pos + 4;  // the horizontal unit moves nothing that is modelled
      }
      int parameters = FixedParameters(c, command);
      if (parameters < 0) {
        Note(pos, "unknown command " + Name(s, pos) + ", skipped");
        return pos + 2;
      }
      if (!need(2 + parameters)) {
        Fail(pos, Name(s, pos) + " ends inside its parameters");
        return npos;
      }
      const size_t end = pos + 2 + parameters;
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
      if (c >= 0x20 && c < 0x7F) {
        size_t end = pos;
        while (end < s.size() && static_cast<unsigned char>(s[end]) >= 0x20 && static_cast<unsigned char>(s[end]) < 0x7F) end++;
        Note(pos, "text \"" + s.substr(pos, end - pos) + "\", not drawn");
        return end;
      }
      Note(pos, Format("unknown byte %02X, skipped", c));
      return pos + 1;
  }
}

void ReceiptPrinter::Play(const std::string& stream) {
  size_t pos = 0;
  while (pos < stream.size()) {
    size_t next = Step(stream, pos);
    if (next == npos) break;
    if (y_ > kMaxLength) {
      Fail(pos, Format("the paper would be longer than %.1f m", kMaxLength / double(kDpi) * 0.0254));
      break;
    }
    pos = next;
  }
  EndUpsideDownBlock();
}

png_file::Image ReceiptPrinter::Paper() const {
  int height = std::max({y_, paper_rows_, 1});
  for (const Cut& cut : cuts_) height = std::max(height, cut.y + 1);
  png_file::Image image(kDots, height);
  image.dpi = kDpi;
  std::copy(paper_.begin(), paper_.begin() + std::min(paper_.size(), size_t(paper_rows_) * kDots), image.ink.begin());
  for (const Cut& cut : cuts_) {
    for (int x = 0; x < kDots; x++) {
      bool dash = cut.partial ? (x % 8 < 3 && (x < kDots / 2 - 8 || x >= kDots / 2 + 8)) : x % 12 < 8;
      if (dash && image.ink[size_t(cut.y) * kDots + x] == 0) image.ink[size_t(cut.y) * kDots + x] = 100;
    }
  }
  return image;
}
