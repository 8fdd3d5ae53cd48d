// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// The driver's facts, in one place for the filters, the printer
// application, the printer model and the test page: the print head, what
// the driver's PPDs put in every page header, the PPD options' keywords,
// the media types that end a receipt and the print-area positions, with
// the IPP keywords that the printer application gives them.  The filter's
// header keeps its own tables and checks them against these.
#pragma once


namespace tarkel {

// The print head: 512 dots a line, 64 bytes, at 180 dpi both ways.
inline constexpr int kHeadDots = 512;
inline constexpr int kHeadBytes = kHeadDots / 8;
inline constexpr int kHeadDpi = 180;

// The head's dots at a horizontal resolution: 512 at 180 dpi, 256 at 90
// (the PPD's double-width modes).
constexpr unsigned HeadDots(unsigned xdpi) { return unsigned(kHeadDots) * xdpi / unsigned(kHeadDpi); }

// What the driver's PPDs give every page header: one band of the head's 24
// rows (cupsRowCount), and the left and right margins of the 512 dots on
// the 80 mm roll (HWMargins 10.985 0 10.985 0, in points), which CUPS puts
// in the header's Margins[0] in whole points, cut down.
inline constexpr unsigned kRowCount = 24;
inline constexpr double kSideMarginPoints = 10.985;
inline constexpr unsigned kPageHeaderLeftMargin = unsigned(kSideMarginPoints);
// The same margin in hundredths of a millimetre, as IPP gives margins.
inline constexpr int kSideMarginHundredthsMm = int(kSideMarginPoints * 2540 / 72);

// The PPD options that the filter reads, by keyword.
inline constexpr char kStartDrawerOption[] = "StartCD";
inline constexpr char kStartPulseOption[] = "StartCDPulse";
inline constexpr char kEndDrawerOption[] = "EndCD";
inline constexpr char kEndPulseOption[] = "EndCDPulse";
inline constexpr char kPrintAreaOption[] = "PrintArea";
inline constexpr char kBeepOption[] = "Beep";
inline constexpr char kMediaTypeOption[] = "MediaType";
inline constexpr char kTrimTopOption[] = "TrimTop";
inline constexpr char kCutPagesOption[] = "CutPages";
inline constexpr char kPrinterStatusOption[] = "PrinterStatus";
// Whether the queue lets jobs from the network kick the drawers: only the
// PPD's default counts (the queue's administrator sets it), never a job's
// option.  Its choices, Deny the default.
inline constexpr char kNetworkDrawerOption[] = "NetworkDrawer";
inline constexpr char kNetworkDrawerDeny[] = "Deny";
inline constexpr char kNetworkDrawerAllow[] = "Allow";

// The media types, by the page header's cupsMediaType: what ends each
// receipt (a feed and a partial cut, a feed without a cut, one line feed).
// The PPD's MediaType choices and the IPP media-type keywords, in that
// order.
inline constexpr int kMediaTypeCount = 6;
inline constexpr const char* kMediaTypeChoices[kMediaTypeCount] = {"Cut",      "CutReceipt",  "Feed",
                                                                   "LineFeed", "FeedTearOff", "CutLabel"};
inline constexpr const char* kMediaTypeKeywords[kMediaTypeCount] = {"cut",       "cut-receipt",   "feed",
                                                                    "line-feed", "feed-tear-off", "cut-label"};

// Where the print area lies in a raster line wider than it, by the number
// of the PrintArea choice, and the IPP print-area-position keywords.
inline constexpr int kPrintAreaLeft = 0, kPrintAreaCentre = 1, kPrintAreaRight = 2;
inline constexpr const char* kPrintAreaKeywords[3] = {"left", "center", "right"};

// Where the print area of area units begins in a line of line units (bytes
// or dots): at the left, in the centre or at the right, as position says;
// at the left for any other position and in a line no wider than it.
constexpr unsigned PrintAreaOffset(unsigned line, unsigned area, int position) {
  if (line <= area) return 0;
  if (position == kPrintAreaCentre) return (line - area) / 2;
  if (position == kPrintAreaRight) return line - area;
  return 0;
}

}  // namespace tarkel
