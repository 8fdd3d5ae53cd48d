// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// The spool folder's room.  PAPPL writes each job's document there before
// it prints; short of room, it would take a document and fail in the
// middle of writing it, with a message that cannot say why.  So with less
// free room than the server keeps (spool-reserve), the printers take no
// new jobs, their state saying spool-area-full, until there is room again.
#pragma once

#include <sys/types.h>

#include "app.h"

// Whether the spool folder has room for a document of length bytes (-1
// when not known) besides what it keeps.  Without it the printers stop
// taking jobs, the one requested too, even one that was not there when
// the folder ran short.
bool SpoolHasRoomFor(pappl_system_t* system, const App& app, pappl_printer_t* requested, off_t length);

// The room, as the dispatcher sees it (the requests from the local socket,
// which the authentication callback does not see, are only seen so): too
// little stops the printers taking jobs; once there is room again for a
// second, they take them again.
void WatchSpoolRoom(pappl_system_t* system, const App& app);
