// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0

#include "picture_page.h"

namespace receipt_image {

PicturePage MakePicturePage(const Picture& picture, const cups_page_header2_t& header) {
  PicturePage page;
  page.header = header;
  cups_page_header2_t& h = page.header;
  const int print_width = int(h.cupsWidth);
  page.place = Place(picture, print_width, int(h.HWResolution[0]), int(h.HWResolution[1]));
  page.lines = Render(picture, page.place, print_width, int(h.cupsBytesPerLine));
  // The page is as long as the picture, in rows and in points, rounded up.
  h.cupsHeight = unsigned(page.place.height);
  h.PageSize[1] = (h.cupsHeight * 72 + h.HWResolution[1] - 1) / h.HWResolution[1];
  h.ImagingBoundingBox[1] = 0;
  h.ImagingBoundingBox[3] = h.PageSize[1];
  h.cupsPageSize[1] = float(h.PageSize[1]);
  h.cupsImagingBBox[1] = 0;
  h.cupsImagingBBox[3] = h.cupsPageSize[1];
  return page;
}

}  // namespace receipt_image
