// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// A few of a printer's driver attributes, read without copying its
// collections (driver_attributes.cpp says why).
#pragma once

#include <string>
#include <vector>

#include "app.h"

// A copy of the printer's driver attributes of these names only; the
// caller deletes it.  None of the names may be of a collection.
ipp_t* DriverAttributes(pappl_printer_t* printer, const std::vector<std::string>& names);
