// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// Who may do what.  Printing is open: it is a printer.  Opening the cash
// drawer is not: a job that asks for a drawer kick, or raw ESC/POS (which
// may hold one), needs the machine itself (PAPPL's local socket) or a
// login, unless the shop allows drawer kicks from the network.  Changing
// anything needs a login of the admin group, checked with PAM; the local
// socket needs none, as PAPPL has it.  Anyone may read jobs and events,
// but not others' names and owners (privacy.cpp).
//
// PAPPL 1.3.1 asks a login for printing too once it has a PAM service, so
// the application checks logins in PAPPL's authentication callback itself.
#include <strings.h>

#include <cstring>
#include <string>

#include "app.h"
#include "client/login.h"
#include "client/privacy.h"
#include "driver/settings.h"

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
void AddDefaultResolution(ipp_t* request) {
  const ipp_op_t op = ippGetOperation(request);
  if ((op == IPP_OP_PRINT_JOB || op == IPP_OP_CREATE_JOB || op == IPP_OP_VALIDATE_JOB) &&
      !ippFindAttribute(request, "printer-resolution", IPP_TAG_ZERO))
    ippAddResolution(request, IPP_TAG_JOB, "printer-resolution", IPP_RES_PER_INCH, tarkel::kHeadDpi,
                     tarkel::kHeadDpi);
}

// PAPPL records the job's format as document-format-detected or
// -supplied and prints by the first of them it finds in the request or the
// job, so a request that brings its own would pick the format past the
// check of document-format: they are the printer's to set.
// As for the drawer's attributes (settings.cpp), a document-format in
// other letters is read by one libcups and not by another, and is refused.
std::string FormatFault(ipp_t* request) {
  for (const char* name : {"document-format-detected", "document-format-supplied"})
    if (!AttributesNamed(request, name).empty()) return std::string(name) + " is set by the printer, not by the client";
  for (ipp_attribute_t* attr : AttributesNamed(request, "document-format"))
    if (strcmp(ippGetName(attr), "document-format") != 0)
      return std::string(ippGetName(attr)) + " is not in lower case, as IPP names are";
  return "";
}

bool IsRawFormat(const char* format) { return format && strcasecmp(format, kRawFormat) == 0; }

// True when the document may go to the printer untouched: PAPPL passes a
// document in the driver's own format through.  Any document-format value
// of the request counts, and for Send-Document the format the job has.
bool AsksForRawJob(ipp_t* request, pappl_job_t* job) {
  for (ipp_attribute_t* attr : AttributesNamed(request, "document-format"))
    for (int i = 0; i < ippGetCount(attr); i++)
      if (IsRawFormat(ippGetString(attr, i, nullptr))) return true;
  if (!job) return false;
  return IsRawFormat(papplJobGetFormat(job)) ||
         IsRawFormat(ippGetString(papplJobGetAttribute(job, "document-format-supplied"), 0, nullptr)) ||
         IsRawFormat(ippGetString(papplJobGetAttribute(job, "document-format-detected"), 0, nullptr));
}

// A job request from another machine: the default resolution where it
// names none; refused when PAPPL could read its drawer or format
// attributes otherwise than the check does; and no drawer kick or raw
// ESC/POS without a login, unless the shop allows them.
http_status_t CheckJobRequest(pappl_client_t* client, const App& app) {
  ipp_t* request = papplClientGetRequest(client);
  if (!request || !IsJobRequest(ippGetOperation(request))) return HTTP_STATUS_CONTINUE;
  AddDefaultResolution(request);
  pappl_job_t* job = papplClientGetJob(client);
  const DrawerRequest drawer = AsksForDrawerKick(request, job);
  const std::string fault = drawer.fault.empty() ? FormatFault(request) : drawer.fault;
  if (!fault.empty()) {
    papplLogClient(client, PAPPL_LOGLEVEL_WARN, "Refused a %s request from %s: %s.",
                   ippOpString(ippGetOperation(request)), PeerName(client).c_str(), fault.c_str());
    DropRequestBody(client);
    // 400 Bad Request, which an IPP client sees as client-error-bad-request.
    return HTTP_STATUS_BAD_REQUEST;
  }
  const bool raw = AsksForRawJob(request, job);
  if (!raw && !drawer.kick) return HTTP_STATUS_CONTINUE;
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
  // An IPP request; PAPPL keeps the last one's operation for a web page.
  ipp_t* request = papplClientGetRequest(client);
  const ipp_op_t op = request ? ippGetOperation(request) : IPP_OP_CUPS_INVALID;
  // Anyone may read jobs, as in CUPS, but only the owner sees the private
  // values: PAPPL asks for the admin group for someone else's job.
  if (op == IPP_OP_GET_JOBS || op == IPP_OP_GET_JOB_ATTRIBUTES) {
    WithholdPrivateJobValues(client, app);
    return HTTP_STATUS_CONTINUE;
  }
  // Anyone may read a subscription's events, but only the owner of a job
  // sees its name and owner in them.
  if (op == IPP_OP_GET_NOTIFICATIONS) NoteNotificationReader(client, app);
  // No group to belong to: printing, open to all but for the drawer.
  if (!group || !*group) return CheckJobRequest(client, app);
  // PAPPL asks for the admin group too when a client without a login works
  // on a job: its own job is the client's, by requesting-user-name, as CUPS
  // has it (Send-Document, Cancel-Job).  A web page has no IPP request, but
  // PAPPL keeps the job of the connection's last one.
  pappl_job_t* job = request ? papplClientGetJob(client) : nullptr;
  if (job) {
    const char* owner = papplJobGetUsername(job);
    const char* name = ippGetString(ippFindAttribute(request, "requesting-user-name", IPP_TAG_NAME), 0, nullptr);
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
