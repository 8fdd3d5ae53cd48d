// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// A picture's page for rastertotarkel, the same for the picture filter and
// the printer application: the picture placed on the page header's print
// width at its resolution, its 1-bit lines, and the header made as long as
// the picture.
#pragma once

#include <cups/raster.h>

#include <cstdint>
#include <vector>

#include "receipt_image.h"

namespace receipt_image {

struct PicturePage {
  cups_page_header2_t header;  // cupsHeight, PageSize, ImagingBoundingBox, cupsPageSize, cupsImagingBBox set
  Placement place;
  std::vector<uint8_t> lines;  // cupsHeight lines of cupsBytesPerLine bytes
};

// The page of picture with the settings of header (its width, bytes a line
// and resolution): the picture at its own size, centred, scaled down only
// when wider, on a page as long as it is.  Throws std::runtime_error with
// a message for a person, as Place does.
PicturePage MakePicturePage(const Picture& picture, const cups_page_header2_t& header);

}  // namespace receipt_image
