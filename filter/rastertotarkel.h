// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// rastertotarkel: CUPS raster to ESC/POS for 512-dot receipt printers.
//
// The printer commands that the filter sends as fixed byte strings, the job
// settings record, and the state that the filter's routines share for the
// whole run.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "driver_facts.h"

// One fixed printer command: Length bytes, which may include 00.
struct PrinterCommand {
  int32_t Length;
  const unsigned char* Command;
};

// The job settings, each the number that the selected choice of its PPD
// option begins with, or -1 when the option was not given.
struct settings_ {
  int32_t StartcashDrawer;           // "StartCD": bit 0 drawer 1, bit 1 drawer 2
  int32_t StartcashDrawerPulseTime;  // "StartCDPulse": pulse index 0 to 4
  int32_t EndcashDrawer;             // "EndCD"
  int32_t EndcashDrawerPulseTime;    // "EndCDPulse"
  int32_t PrintingPosition;          // "PrintArea": 0 left, 1 centre, 2 right
  int32_t beep;                      // "Beep": index into BeepCommand
  int32_t TrimTop;                   // "TrimTop": 1 feeds no blank rows above a page's print
  int32_t CutPages;                  // "CutPages": 1 ends every page but the last with the job end's cut
  int32_t PrinterStatus;             // "PrinterStatus": 1 (True) asks the printer's status, 0 (False) not
};

// The PPD options of the job settings, and the cut option (MediaType, which
// CUPS turns into the page header's cupsMediaType).
inline constexpr const char* SettingKeywords[] = {
    "StartCD", "StartCDPulse", "EndCD", "EndCDPulse", "PrintArea", "Beep", "MediaType", "TrimTop", "CutPages",
    "PrinterStatus"};
static_assert(
    [] {
      const char* const driver[] = {tarkel::kStartDrawerOption, tarkel::kStartPulseOption, tarkel::kEndDrawerOption,
                                    tarkel::kEndPulseOption,    tarkel::kPrintAreaOption,  tarkel::kBeepOption,
                                    tarkel::kMediaTypeOption,   tarkel::kTrimTopOption,    tarkel::kCutPagesOption,
                                    tarkel::kPrinterStatusOption};
      static_assert(sizeof driver == sizeof SettingKeywords);
      for (size_t i = 0; i < sizeof driver / sizeof driver[0]; i++)
        if (std::string_view(SettingKeywords[i]) != driver[i]) return false;
      return true;
    }(),
    "the filter's option keywords are the driver's");

// Printer start, sent at every page start:
//   ESC = 1, ESC R 0, ESC t 16, ESC c 3 4, ESC c 4 0, GS P 180 180, ESC b 1,
//   ESC 2, NUL.
inline constexpr unsigned char PrinterStartBytes[27] = {
    0x1B, 0x3D, 0x01, 0x1B, 0x52, 0x00, 0x1B, 0x74, 0x10,
    0x1B, 0x63, 0x33, 0x04, 0x1B, 0x63, 0x34, 0x00, 0x1D,
    0x50, 0xB4, 0xB4, 0x1B, 0x62, 0x01, 0x1B, 0x32, 0x00};
inline constexpr PrinterCommand PrinterStartCommand = {27, PrinterStartBytes};
static_assert(PrinterStartBytes[19] == tarkel::kHeadDpi && PrinterStartBytes[20] == tarkel::kHeadDpi);

// ESC p m t1 t2: drawer kick on pin 2 (m = 0) or pin 5 (m = 1), on for
// t1 x 2 ms (50 to 250 ms), off for 510 ms.
inline constexpr unsigned char CashDrawer1Bytes[5][5] = {
    {0x1B, 0x70, 0x00, 0x19, 0xFF}, {0x1B, 0x70, 0x00, 0x32, 0xFF},
    {0x1B, 0x70, 0x00, 0x4B, 0xFF}, {0x1B, 0x70, 0x00, 0x64, 0xFF},
    {0x1B, 0x70, 0x00, 0x7D, 0xFF}};
inline constexpr unsigned char CashDrawer2Bytes[5][5] = {
    {0x1B, 0x70, 0x01, 0x19, 0xFF}, {0x1B, 0x70, 0x01, 0x32, 0xFF},
    {0x1B, 0x70, 0x01, 0x4B, 0xFF}, {0x1B, 0x70, 0x01, 0x64, 0xFF},
    {0x1B, 0x70, 0x01, 0x7D, 0xFF}};
inline constexpr PrinterCommand CashDrawer1PulseCommand[5] = {
    {5, CashDrawer1Bytes[0]}, {5, CashDrawer1Bytes[1]}, {5, CashDrawer1Bytes[2]},
    {5, CashDrawer1Bytes[3]}, {5, CashDrawer1Bytes[4]}};
inline constexpr PrinterCommand CashDrawer2PulseCommand[5] = {
    {5, CashDrawer2Bytes[0]}, {5, CashDrawer2Bytes[1]}, {5, CashDrawer2Bytes[2]},
    {5, CashDrawer2Bytes[3]}, {5, CashDrawer2Bytes[4]}};

// Buzzer at job end: a NUL byte (no beep) or RS (beep).
inline constexpr unsigned char NoBeepBytes[1] = {0x00};
inline constexpr unsigned char BeepBytes[1] = {0x1E};
inline constexpr PrinterCommand BeepCommand[2] = {{1, NoBeepBytes},
                                                  {1, BeepBytes}};

// Job end by media type.  NUL, ESC 3 0, NUL, LF, then either GS V 66 0 (feed
// to the cutter and cut partially) or ESC J 238 (feed, no cut), then ESC 2.
// Media type 3 is NUL and one LF at the default line spacing.
inline constexpr unsigned char FeedAndCutBytes[12] = {
    0x00, 0x1B, 0x33, 0x00, 0x00, 0x0A, 0x1D, 0x56, 0x42, 0x00, 0x1B, 0x32};
inline constexpr unsigned char FeedNoCutBytes[11] = {
    0x00, 0x1B, 0x33, 0x00, 0x00, 0x0A, 0x1B, 0x4A, 0xEE, 0x1B, 0x32};
inline constexpr unsigned char LineFeedBytes[2] = {0x00, 0x0A};
inline constexpr PrinterCommand PageCutTypeCommand[6] = {
    {12, FeedAndCutBytes}, {12, FeedAndCutBytes}, {11, FeedNoCutBytes},
    {2, LineFeedBytes},    {11, FeedNoCutBytes},  {12, FeedAndCutBytes}};
static_assert(sizeof PageCutTypeCommand / sizeof PageCutTypeCommand[0] == tarkel::kMediaTypeCount);

// Bytes of one printer dot line: the 512-dot print area.
inline constexpr int PrintAreaBytes = 64;
static_assert(PrintAreaBytes == tarkel::kHeadBytes);

// Rows in one raster band (GS v 0).
inline constexpr int BandRows = 48;

// The line on standard error that ends every page the filter started,
// printed whole or cancelled; the printer application counts the pages
// ended by it.
inline constexpr char PageEndMessage[] = "BEBUG: End Page...";

// Page-mode state, set at every page start and kept until the next one.
extern int EjectPage;        // 1: form feed at page end
extern int DotBytes;         // sets the length of the NUL flush on cancel
extern unsigned Resolution;  // GS v 0 mode: bit 0 double width, bit 1 double height
extern int CutType;          // index into PageCutTypeCommand at job end

// The PPD's model number, set once per job.
extern int Model;

// Raster lines that the filter asks libcups for at most in one call: up
// to the next progress message, 128 lines.
inline constexpr int LinesPerRead = 128;

// The line buffer of the current page is Planes[0]: room for the lines of
// one read, of cupsBytesPerLine bytes each.
extern unsigned char* Planes[6];

// Page row store: the print area, PrintAreaBytes bytes, of the page's
// lines as they are captured, in a fixed table.  A band leaves as soon as
// its last row is in, so the table holds only the rows of the band under
// way and those of the lines just read; used of them are in use, rows is
// the number of the page's lines captured so far.
struct RowStore {
  unsigned char bytes[(BandRows + LinesPerRead) * PrintAreaBytes];
  size_t used = 0;
  size_t rows = 0;
};
extern RowStore OutputBuffer;

// Band store: the band being collected, ypos rows (at most BandRows) that
// begin at ImageBuffer in the page row store.  A band never spans a blank
// row, so its rows lie one after the other there, the last of them the
// last row captured.
extern const unsigned char* ImageBuffer;
extern int ypos;

// Set by the SIGTERM handler while a page is in progress.
extern volatile sig_atomic_t Cancelled;
