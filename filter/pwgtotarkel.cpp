// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// pwgtotarkel: CUPS filter for PWG raster (image/pwg-raster) and Apple
// raster (image/urf), what phones and tablets send to a shared queue.  The
// queue offers them one resolution, 180 dpi, and 1-bit black or 8-bit grey
// (CUPS makes pwg-raster-document-* and urf-supported from the PPD), and
// they draw the whole 80 mm page: 567 dots a line at 180 dpi.
//
// A page drawn that way on the job's paper is turned into the CUPS raster
// that the queue's way for a PDF (rastertopdf, pdftopdf, gstoraster) makes
// of it, dot for dot: the page header from the PPD and the job's options,
// the 512 dots of the head cut out of the line, grey drawn with the same
// 6 x 6 screen, and each copy sent as pages.  rastertotarkel, run from
// here, makes every byte the printer gets.  Any other page (another
// resolution, colour, a page longer than the paper, or a queue set to a
// half resolution) goes the queue's way for a PDF, run from here.
//
// libcups reads both kinds of raster.
//
// Usage: pwgtotarkel job-id user title copies options [file]

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The CUPS 1.2 PPD interfaces are deprecated in today's headers.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include "driver_facts.h"
#include "filter_chain.h"
#include "picture_pages.h"

namespace {

// The first dot of the head's 512 in a line of a page as wide as the roll
// at 180 dpi (the PPD's 10.985-point margin, 27.5 dots, as the queue's way
// for a PDF places the page's dots on the head's).
constexpr unsigned kRollDots = 567;
constexpr unsigned kFirstHeadDot = 28;

// The screen that the queue's way for a PDF draws grey with at 180 x 180
// dpi: a dot of the head is black where the page's grey (0 black, 255
// white) is below the entry for its column and row, counted from the page's
// first row and the head's first dot, modulo 6.
constexpr unsigned char kGreyScreen[6][6] = {
    {193, 248, 228, 38, 67, 180},  {139, 238, 166, 52, 23, 125}, {96, 205, 217, 153, 111, 81},
    {38, 67, 180, 193, 248, 228},  {52, 23, 125, 139, 238, 166}, {153, 111, 81, 96, 205, 217},
};

// The raster input, read through libcups from the job's descriptor, with
// the bytes read kept until the job's way is chosen, so that the queue's
// way for a PDF gets the stream whole.
struct Input {
  int fd = 0;
  bool keep = true;
  std::string kept;
};

ssize_t ReadInput(void* context, unsigned char* buffer, size_t length) {
  Input* input = static_cast<Input*>(context);
  ssize_t count;
  do count = read(input->fd, buffer, length);
  while (count < 0 && errno == EINTR);
  if (count > 0 && input->keep) input->kept.append(reinterpret_cast<char*>(buffer), size_t(count));
  return count;
}

// What the job's options say of its copies: how many, and whether the
// document is sent whole for each (collated) or each page that many times.
struct Copies {
  int count = 1;
  bool collated = false;
};

Copies JobCopies(const picture_pages::JobPpd& job, const char* copies) {
  Copies result;
  result.count = copies[0] ? std::max(1, atoi(copies)) : 1;
  if (!job.ppd || !job.ppd->manual_copies) result.count = 1;
  const char* collate = cupsGetOption("Collate", job.num_options, job.options);
  const char* handling = cupsGetOption("multiple-document-handling", job.num_options, job.options);
  result.collated = (collate && (!strcasecmp(collate, "true") || !strcasecmp(collate, "on") || !strcasecmp(collate, "yes"))) ||
                    (handling && !strcmp(handling, "separate-documents-collated-copies"));
  return result;
}

// Whether the PPD's TrimTop choice skips the blank paper above the print.
bool TrimsTop(const picture_pages::JobPpd& job) {
  ppd_choice_t* choice = job.ppd ? ppdFindMarkedChoice(job.ppd, tarkel::kTrimTopOption) : nullptr;
  return choice && atoi(choice->choice) != 0;
}

// Whether a page is one this filter draws as the queue's way for a PDF
// would: at the head's resolution on a queue at the head's, 1-bit black or
// 8-bit grey, as wide as the roll and as long as the paper.  A shorter page
// the PDF way puts in the middle of the paper, which prints the same only
// when the blank paper above the print is skipped, and for black alone (the
// grey screen would fall on other rows).  Why not, in why.
bool DrawnHere(const cups_page_header2_t& page, const cups_page_header2_t& paper, bool trims_top, std::string& why) {
  const bool black = page.cupsBitsPerPixel == 1 && page.cupsColorSpace == CUPS_CSPACE_K;
  const bool grey = page.cupsBitsPerPixel == 8 && (page.cupsColorSpace == CUPS_CSPACE_SW || page.cupsColorSpace == CUPS_CSPACE_W);
  if (paper.HWResolution[0] != unsigned(tarkel::kHeadDpi) || paper.HWResolution[1] != unsigned(tarkel::kHeadDpi) ||
      paper.cupsWidth != unsigned(tarkel::kHeadDots) || paper.cupsBitsPerPixel != 1)
    why = "the queue prints at another resolution";
  else if (page.HWResolution[0] != unsigned(tarkel::kHeadDpi) || page.HWResolution[1] != unsigned(tarkel::kHeadDpi))
    why = "the page is drawn at " + std::to_string(page.HWResolution[0]) + "x" + std::to_string(page.HWResolution[1]) + " dpi";
  else if (!black && !grey)
    why = "the page is neither 1-bit black nor 8-bit grey";
  else if (page.cupsWidth != kRollDots)
    why = "the page is " + std::to_string(page.cupsWidth) + " dots wide";
  else if (page.cupsHeight > paper.cupsHeight)
    why = "the page is longer than the paper";
  else if (page.cupsHeight < paper.cupsHeight && !(trims_top && black))
    why = trims_top ? "the grey page is shorter than the paper" : "the page is shorter than the paper and TrimTop is off";
  else
    return true;
  return false;
}

// One line of the page as the head's 64 bytes: its dots from the head's
// first on, grey through the screen for row y.
void HeadLine(const cups_page_header2_t& page, const unsigned char* line, unsigned y, unsigned char* head) {
  if (page.cupsBitsPerPixel == 1) {
    const unsigned byte = kFirstHeadDot / 8, shift = kFirstHeadDot % 8;
    for (unsigned i = 0; i < unsigned(tarkel::kHeadBytes); i++)
      head[i] = static_cast<unsigned char>(line[byte + i] << shift | (shift ? line[byte + i + 1] >> (8 - shift) : 0));
    return;
  }
  // The screen's rows laid along the head once: a threshold a dot.
  static const auto kScreenLines = [] {
    std::array<std::array<unsigned char, tarkel::kHeadDots>, 6> lines{};
    for (unsigned row = 0; row < 6; row++)
      for (unsigned x = 0; x < unsigned(tarkel::kHeadDots); x++) lines[row][x] = kGreyScreen[row][x % 6];
    return lines;
  }();
  const unsigned char* threshold = kScreenLines[y % 6].data();
  const unsigned char* grey = line + kFirstHeadDot;
  for (unsigned i = 0; i < unsigned(tarkel::kHeadBytes); i++, grey += 8, threshold += 8) {
    unsigned bits = 0;
    for (unsigned b = 0; b < 8; b++) bits = bits << 1 | (grey[b] < threshold[b] ? 1u : 0u);
    head[i] = static_cast<unsigned char>(bits);
  }
}

// Reads the page's lines into the paper's rows, the page's first line on
// the paper's first row (rows beyond the page stay blank); false when the
// stream ends early.
bool ReadPage(cups_raster_t* in, const cups_page_header2_t& page, std::vector<unsigned char>& rows, unsigned paper_rows) {
  const size_t width = size_t(tarkel::kHeadBytes);
  rows.assign(size_t(paper_rows) * width, 0);
  // Dots beyond a narrower page's line are white.
  const size_t needed = page.cupsBitsPerPixel == 1 ? (kFirstHeadDot + tarkel::kHeadDots) / 8 + 1 : kFirstHeadDot + tarkel::kHeadDots;
  std::vector<unsigned char> line(std::max(size_t(page.cupsBytesPerLine), needed), page.cupsBitsPerPixel == 1 ? 0 : 255);
  for (unsigned y = 0; y < page.cupsHeight; y++) {
    if (cupsRasterReadPixels(in, line.data(), page.cupsBytesPerLine) != page.cupsBytesPerLine) return false;
    if (y < paper_rows) HeadLine(page, line.data(), y, &rows[y * width]);
  }
  return true;
}

bool WritePage(cups_raster_t* out, cups_page_header2_t& paper, std::vector<unsigned char>& rows) {
  if (!cupsRasterWriteHeader2(out, &paper)) return false;
  return cupsRasterWritePixels(out, rows.data(), unsigned(rows.size())) == rows.size();
}

// The job the queue's way for a PDF: rastertopdf, then pdftopdf,
// gstoraster and rastertotarkel, fed what was read and the rest of the input.
int PrintAsPdf(char* argv[], Input& input) {
  const std::string folder = filter_chain::FilterFolder();
  const std::vector<std::string> job = {argv[1], argv[2], argv[3], argv[4], argv[5]};
  std::vector<filter_chain::Stage> stages = {{folder + "/rastertopdf", job}};
  for (const filter_chain::Stage& stage : filter_chain::DocumentStages("application/pdf", folder, folder, job, ""))
    stages.push_back(stage);
  filter_chain::Chain chain(stages, -1);
  input.keep = false;
  std::string bytes = std::move(input.kept);
  char buffer[65536];
  bool open = chain.Input() >= 0;
  for (;;) {
    for (size_t at = 0; open && at < bytes.size();) {
      const ssize_t written = write(chain.Input(), bytes.data() + at, bytes.size() - at);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) open = false;  // the chain stopped reading and says why
      else at += size_t(written);
    }
    const ssize_t count = ReadInput(&input, reinterpret_cast<unsigned char*>(buffer), sizeof buffer);
    if (count <= 0) break;
    bytes.assign(buffer, size_t(count));
  }
  return chain.Wait();
}

}  // namespace

int main(int argc, char* argv[]) {
  setbuf(stderr, nullptr);
  if (argc != 6 && argc != 7) {
    fputs("ERROR: pwgtotarkel job-id user title copies options [file]\n", stderr);
    return 1;
  }
  Input input;
  if (argc == 7 && (input.fd = open(argv[6], O_RDONLY | O_CLOEXEC)) < 0) {
    fprintf(stderr, "ERROR: Unable to open the raster file: %s\n", strerror(errno));
    return 1;
  }

  picture_pages::JobPpd job = picture_pages::OpenPpd(argv[5]);
  cups_page_header2_t paper;
  const bool usable = job.ppd && picture_pages::PageHeader(job, paper);
  const Copies copies = JobCopies(job, argv[4]);
  const bool trims_top = TrimsTop(job);
  picture_pages::ClosePpd(job);
  if (!usable) return 1;
  paper.NumCopies = 1;

  cups_raster_t* in = cupsRasterOpenIO(ReadInput, &input, CUPS_RASTER_READ);
  cups_page_header2_t page;
  std::string why = "the stream holds no page";
  if (!in || !cupsRasterReadHeader2(in, &page) || !DrawnHere(page, paper, trims_top, why)) {
    fprintf(stderr, "DEBUG: pwgtotarkel: %s: printed as a PDF would be\n", why.c_str());
    if (in) cupsRasterClose(in);
    return PrintAsPdf(argv, input);
  }
  input.keep = false;
  input.kept.clear();

  const std::string rastertotarkel = filter_chain::FilterFolder() + "/rastertotarkel";
  filter_chain::Chain chain(
      {{rastertotarkel, {argv[1], argv[2], argv[3], argv[4], argv[5]}, "application/vnd.cups-raster"}}, -1);
  cups_raster_t* out = chain.Input() >= 0 ? cupsRasterOpen(chain.Input(), CUPS_RASTER_WRITE) : nullptr;
  std::vector<std::vector<unsigned char>> document;  // the pages, for collated copies
  std::vector<unsigned char> rows;
  bool written = out != nullptr, failed = false;
  // A cancel (SIGTERM, passed on to rastertotarkel) ends the pages here, as
  // it ends the program before a filter in a CUPS chain: inside a page
  // rastertotarkel ends the job itself, between pages it sees the end of
  // its stream.
  for (int number = 1; written && !chain.Terminated(); number++) {
    if (number > 1 && !cupsRasterReadHeader2(in, &page)) break;
    if (number > 1 && !DrawnHere(page, paper, trims_top, why))
      fprintf(stderr, "DEBUG: pwgtotarkel: page %d: %s: drawn from the paper's top left all the same\n", number,
              why.c_str());
    if (page.cupsBitsPerPixel != 1 && page.cupsBitsPerPixel != 8) {
      fprintf(stderr, "ERROR: pwgtotarkel: page %d has %u bits a dot\n", number, page.cupsBitsPerPixel);
      failed = true;
      break;
    }
    fprintf(stderr, "DEBUG: pwgtotarkel: page %d: %u x %u dots, %u-bit, at %u x %u dpi\n", number, page.cupsWidth,
            page.cupsHeight, page.cupsBitsPerPixel, page.HWResolution[0], page.HWResolution[1]);
    const bool whole = ReadPage(in, page, rows, paper.cupsHeight);
    for (int copy = 0; written && !chain.Terminated() && copy < (copies.collated ? 1 : copies.count); copy++)
      written = WritePage(out, paper, rows);
    if (copies.collated && copies.count > 1) document.push_back(rows);
    if (!whole) {
      fprintf(stderr, "ERROR: pwgtotarkel: page %d ends early\n", number);
      failed = true;
      break;
    }
  }
  for (int copy = 1; written && !chain.Terminated() && copy < copies.count; copy++)
    for (size_t i = 0; written && !chain.Terminated() && i < document.size(); i++)
      written = WritePage(out, paper, document[i]);
  cupsRasterClose(in);
  if (input.fd != 0) close(input.fd);
  if (out) cupsRasterClose(out);
  // The pages printed as far as they came; a stream the printer could not
  // take whole is a failed job, as rastertotarkel's own cut-short page is.
  const int status = chain.Wait();
  return status == 0 && failed && !chain.Terminated() ? 1 : status;
}
