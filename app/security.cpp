// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// Who may do what.  Printing is open: it is a printer.  Opening the cash
// drawer is not: a job that asks for a drawer kick, or raw ESC/POS (which
// may hold one), needs the machine itself (PAPPL's local socket) or a
// login, unless the shop allows drawer kicks from the network.  Changing
// anything needs a login of the admin group, checked with PAM; the local
// socket needs none, as PAPPL has it.
//
// PAPPL 1.3.1 asks a login for printing too once it has a PAM service, so
// the application checks logins in PAPPL's authentication callback itself.
#include <cstring>
#include <string>

#include "app.h"
#include "login.h"
#include "settings.h"

namespace {

bool IsJobRequest(ipp_op_t op) {
  switch (op) {
    case IPP_OP_PRINT_JOB: case IPP_OP_PRINT_URI: case IPP_OP_VALIDATE_JOB: case IPP_OP_CREATE_JOB:
    case IPP_OP_SEND_DOCUMENT: case IPP_OP_SEND_URI: case IPP_OP_SET_JOB_ATTRIBUTES:
      return true;
    default:
      return false;
  }
}

// A job that names no resolution prints at 180 dpi, whatever its
// print-quality: PAPPL would take 90 dpi for draft and 180x90 for normal.
void AddDefaultResolution(pappl_client_t* client) {
  const ipp_op_t op = papplClientGetOperation(client);
  ipp_t* request = papplClientGetRequest(client);
  if ((op == IPP_OP_PRINT_JOB || op == IPP_OP_CREATE_JOB || op == IPP_OP_VALIDATE_JOB) &&
      !ippFindAttribute(request, "printer-resolution", IPP_TAG_ZERO))
    ippAddResolution(request, IPP_TAG_JOB, "printer-resolution", IPP_RES_PER_INCH, 180, 180);
}

// A job request from another machine: the default resolution where it
// names none, and no drawer kick or raw ESC/POS without a login, unless
// the shop allows them.
http_status_t CheckJobRequest(pappl_client_t* client, const App& app) {
  if (!IsJobRequest(papplClientGetOperation(client))) return HTTP_STATUS_CONTINUE;
  AddDefaultResolution(client);
  ipp_t* request = papplClientGetRequest(client);
  ipp_attribute_t* format = ippFindAttribute(request, "document-format", IPP_TAG_MIMETYPE);
  const char* format_name = format ? ippGetString(format, 0, nullptr) : nullptr;
  const bool raw = format_name && strcmp(format_name, "application/vnd.escpos") == 0;
  if (!raw && !AsksForDrawerKick(request)) return HTTP_STATUS_CONTINUE;
  if (app.network_drawer) return HTTP_STATUS_CONTINUE;
  std::string user;
  const http_status_t status = CheckLogin(client, app, user);
  if (status == HTTP_STATUS_CONTINUE) return status;
  papplLogClient(client, PAPPL_LOGLEVEL_WARN, "Refused a %s from %s: it needs a login or this machine.",
                 raw ? "raw ESC/POS job" : "drawer kick", PeerName(client).c_str());
  DropRequestBody(client);
  // PAPPL refuses at the HTTP level: 401 Unauthorized, which an IPP client
  // sees as client-error-not-authenticated and may answer with a login
  // (426 Upgrade Required first, where the login would cross the network
  // unencrypted).
  return status;
}

}  // namespace

http_status_t AuthorizeClient(pappl_client_t* client, const char* group, gid_t group_id, void* data) {
  const App& app = *static_cast<const App*>(data);
  // PAPPL asks nothing for its local socket: that is this machine.
  if (IsLocalSocket(client)) return HTTP_STATUS_CONTINUE;
  // No group to belong to: printing, open to all but for the drawer.
  if (!group || !*group) return CheckJobRequest(client, app);
  // PAPPL asks for the admin group too when a client without a login works
  // on a job: its own job is the client's, by requesting-user-name, as CUPS
  // has it (Send-Document, Get-Job-Attributes, Cancel-Job).
  if (pappl_job_t* job = papplClientGetJob(client)) {
    ipp_attribute_t* requester =
        ippFindAttribute(papplClientGetRequest(client), "requesting-user-name", IPP_TAG_NAME);
    const char* owner = papplJobGetUsername(job);
    const char* name = requester ? ippGetString(requester, 0, nullptr) : nullptr;
    if (owner && name && strcmp(owner, name) == 0) return CheckJobRequest(client, app);
  }
  std::string user;
  http_status_t status = CheckLogin(client, app, user);
  if (status != HTTP_STATUS_CONTINUE) return status;
  if (!InGroup(user, group, group_id)) {
    papplLogClient(client, PAPPL_LOGLEVEL_WARN, "User '%s' is not in the group '%s'.", user.c_str(), group);
    return HTTP_STATUS_FORBIDDEN;
  }
  papplClientSetUsername(client, user.c_str());
  return HTTP_STATUS_CONTINUE;
}
