// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0

#include "privacy.h"

#include <strings.h>

#include <string>
#include <vector>

#include "login.h"
#include "settings.h"

namespace {

// The job attributes that CUPS's default policy keeps private.
const char* const kPrivate[] = {"job-name", "job-originating-host-name", "job-originating-user-name", "phone"};

bool IsPrivate(const char* name) {
  for (const char* hidden : kPrivate)
    if (strcasecmp(name, hidden) == 0) return true;
  return false;
}

// True when the client may see the private values of what it asks for.
bool SeesPrivateValues(pappl_client_t* client, const App& app, ipp_t* request) {
  std::string login;
  if (OffersLogin(client) && CheckLogin(client, app, login) == HTTP_STATUS_CONTINUE) {
    if (InGroup(login, app.admin_group.c_str(), gid_t(-1))) return true;
  } else {
    login.clear();
  }
  const char* requester = ippGetString(ippFindAttribute(request, "requesting-user-name", IPP_TAG_NAME), 0, nullptr);
  if (!login.empty()) requester = login.c_str();
  if (!requester) return false;
  if (ippGetOperation(request) == IPP_OP_GET_JOB_ATTRIBUTES) {
    const char* owner = papplJobGetUsername(papplClientGetJob(client));
    return owner && strcasecmp(owner, requester) == 0;
  }
  // Get-Jobs with my-jobs lists the jobs of requesting-user-name only.
  const bool my_jobs = ippGetBoolean(ippFindAttribute(request, "my-jobs", IPP_TAG_BOOLEAN), 0);
  const char* listed = ippGetString(ippFindAttribute(request, "requesting-user-name", IPP_TAG_NAME), 0, nullptr);
  return my_jobs && listed && strcasecmp(listed, requester) == 0;
}

// The attributes the request asks for: its requested-attributes as PAPPL
// reads them, with "all" spelt out as the job's description and template
// attributes and the driver's own.
std::vector<std::string> AskedFor(ipp_t* request, bool& all) {
  std::vector<std::string> names;
  cups_array_t* asked = ippCreateRequestedArray(request);
  all = !asked;
  ipp_t* groups = nullptr;
  if (all) {
    groups = ippNewRequest(ippGetOperation(request));
    const char* const kinds[] = {"job-description", "job-template"};
    ippAddStrings(groups, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr, kinds);
    asked = ippCreateRequestedArray(groups);
    const char* vendor[PAPPL_MAX_VENDOR];
    const int count = SettingNames(vendor, PAPPL_MAX_VENDOR);
    names.assign(vendor, vendor + count);
  }
  for (auto* name = static_cast<const char*>(cupsArrayFirst(asked)); name;
       name = static_cast<const char*>(cupsArrayNext(asked)))
    names.push_back(name);
  cupsArrayDelete(asked);
  ippDelete(groups);
  return names;
}

}  // namespace

void WithholdPrivateJobValues(pappl_client_t* client, const App& app) {
  ipp_t* request = papplClientGetRequest(client);
  if (!request || SeesPrivateValues(client, app, request)) return;
  bool all = false;
  std::vector<std::string> names = AskedFor(request, all);
  const size_t asked = names.size();
  std::erase_if(names, [](const std::string& name) { return IsPrivate(name.c_str()); });
  if (!all && names.size() == asked) return;
  // Nothing left would read as "all": job-id is always there.
  if (names.empty()) names.push_back("job-id");

  for (ipp_attribute_t* attr : AttributesNamed(request, "requested-attributes")) ippDeleteAttribute(request, attr);
  std::vector<const char*> values;
  for (const std::string& name : names) values.push_back(name.c_str());
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", int(values.size()), nullptr,
                values.data());
  papplLogClient(client, PAPPL_LOGLEVEL_DEBUG, "Job names and owners withheld from %s.", PeerName(client).c_str());
}
