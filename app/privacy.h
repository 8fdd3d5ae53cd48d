// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// What others see of a job.  Get-Jobs and Get-Job-Attributes are open to
// anyone, as in CUPS, but a job's name, its owner and where it came from
// are private, as CUPS's default policy has it (JobPrivateValues): only the
// job's owner, the admin group and this machine (PAPPL's local socket) see
// them.
#pragma once

#include "app.h"

// Takes the private values out of what a Get-Jobs or Get-Job-Attributes
// request asks for, unless the client may see them: the owner of the job
// (by its login, else by requesting-user-name; in Get-Jobs with my-jobs,
// which lists only the requester's jobs) or a login of the admin group.
void WithholdPrivateJobValues(pappl_client_t* client, const App& app);
