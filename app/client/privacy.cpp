// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0

#include "client/privacy.h"

#include <strings.h>

#include <optional>
#include <string>
#include <vector>

#include "client/login.h"
#include "pappl/symbols.h"
#include "driver/settings.h"

namespace {

// The job attributes that CUPS's default policy keeps private.
const char* const kPrivate[] = {"job-name", "job-originating-host-name", "job-originating-user-name", "phone"};

bool IsPrivate(const char* name) {
  for (const char* hidden : kPrivate)
    if (strcasecmp(name, hidden) == 0) return true;
  return false;
}

// The client whose answer this thread copies a job into, if any.
thread_local pappl_client_t* answered = nullptr;

// Who reads: everything, or the jobs of one user name.
struct Reader {
  bool all = false;  // the admin group or this machine
  std::string name;  // the login, else requesting-user-name; empty for none
  // True when the reader may see the private values of a job of owner.
  bool Sees(const char* owner) const {
    return all || (owner && !name.empty() && strcasecmp(owner, name.c_str()) == 0);
  }
};

// The reader of a request (nullptr for a web page): by its login, which
// must be right, else by the request's requesting-user-name.
Reader ReaderOf(pappl_client_t* client, const App& app, ipp_t* request) {
  Reader reader;
  if (IsLocalSocket(client)) {
    reader.all = true;
    return reader;
  }
  std::string login;
  if (OffersLogin(client) && CheckLogin(client, app, login) == HTTP_STATUS_CONTINUE) {
    reader.all = InGroup(login, app.admin_group.c_str(), gid_t(-1));
    reader.name = login;
  } else if (const char* name =
                 ippGetString(ippFindAttribute(request, "requesting-user-name", IPP_TAG_NAME), 0, nullptr)) {
    reader.name = name;
  }
  return reader;
}

// True when the client may see the private values of what it asks for.
bool SeesPrivateValues(pappl_client_t* client, const App& app, ipp_t* request) {
  const Reader reader = ReaderOf(client, app, request);
  if (reader.all) return true;
  if (reader.name.empty()) return false;
  if (ippGetOperation(request) == IPP_OP_GET_JOB_ATTRIBUTES)
    return reader.Sees(papplJobGetUsername(papplClientGetJob(client)));
  // Get-Jobs with my-jobs lists the jobs of requesting-user-name only.
  const bool my_jobs = ippGetBoolean(ippFindAttribute(request, "my-jobs", IPP_TAG_BOOLEAN), 0);
  const char* listed = ippGetString(ippFindAttribute(request, "requesting-user-name", IPP_TAG_NAME), 0, nullptr);
  return my_jobs && reader.Sees(listed);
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

// The reader of the Get-Notifications request that this thread works on,
// noted when PAPPL asked the application whether it may read.
struct NotedReader {
  pappl_client_t* client = nullptr;
  ipp_t* request = nullptr;
  Reader reader;
};
thread_local NotedReader noted_reader;
// Likewise the reader of the Get-Jobs request that this thread answers.
thread_local NotedReader jobs_reader;

// The reader of the client's Get-Notifications: the noted one, else this
// machine or a stranger.  The note is for one answer.
Reader NotificationReader(pappl_client_t* client) {
  Reader reader;
  if (noted_reader.client == client && noted_reader.request == papplClientGetRequest(client))
    reader = noted_reader.reader;
  else
    reader.all = IsLocalSocket(client);
  noted_reader = NotedReader();
  return reader;
}

// Takes job-name and job-originating-user-name out of each event of the
// response whose job the reader may not see.  PAPPL's job-created event
// carries both, its owner being the event's job-originating-user-name.
void WithholdFromEvents(ipp_t* response, const Reader& reader) {
  std::vector<ipp_attribute_t*> withheld, group;
  const char* owner = nullptr;
  auto end_group = [&] {
    if (!reader.Sees(owner)) withheld.insert(withheld.end(), group.begin(), group.end());
    group.clear();
    owner = nullptr;
  };
  for (ipp_attribute_t* attr = ippFirstAttribute(response); attr; attr = ippNextAttribute(response)) {
    const char* name = ippGetName(attr);
    // Events follow each other in groups of the same tag, split by a
    // separator (an attribute without a name).
    if (!name || ippGetGroupTag(attr) != IPP_TAG_EVENT_NOTIFICATION) {
      end_group();
      continue;
    }
    if (strcasecmp(name, "job-originating-user-name") == 0) owner = ippGetString(attr, 0, nullptr);
    if (IsPrivate(name)) group.push_back(attr);
  }
  end_group();
  for (ipp_attribute_t* attr : withheld) ippDeleteAttribute(response, attr);
}

// The viewer of the printer web page that this thread writes, if any.
thread_local std::optional<Reader> page_viewer;

// PAPPL's own getter of a job's string.
using JobString = const char* (*)(pappl_job_t*);

// True when the web page being written must not show the job's private
// values.
bool WithheldFromPage(pappl_job_t* job) {
  if (!page_viewer || !job) return false;
  const JobString owner = PapplFunction<JobString>(PapplSymbol::kJobGetUsername);
  return !page_viewer->Sees(owner ? owner(job) : nullptr);
}

// What the printer's web page shows for a private value it withholds.
const char kWithheld[] = "Withheld";

}  // namespace

void WithholdPrivateJobValues(pappl_client_t* client, const App& app) {
  ipp_t* request = papplClientGetRequest(client);
  if (!request || SeesPrivateValues(client, app, request)) return;
  if (ippGetOperation(request) == IPP_OP_GET_JOBS) {
    jobs_reader = {client, request, ReaderOf(client, app, request)};
    return;
  }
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

JobAnswer::JobAnswer(pappl_client_t* client) { answered = client; }

JobAnswer::~JobAnswer() { answered = nullptr; }

bool WithholdsPrivateValues(ipp_t* job_attributes) {
  if (!answered || jobs_reader.client != answered || jobs_reader.request != papplClientGetRequest(answered))
    return false;
  const char* owner =
      ippGetString(ippFindAttribute(job_attributes, "job-originating-user-name", IPP_TAG_NAME), 0, nullptr);
  return !jobs_reader.reader.Sees(owner);
}

bool IsPrivateJobValue(const char* name) { return name && IsPrivate(name); }

void NoteNotificationReader(pappl_client_t* client, const App& app) {
  ipp_t* request = papplClientGetRequest(client);
  noted_reader = {client, request, ReaderOf(client, app, request)};
}

// PAPPL's answer to Get-Notifications, less the private values of the
// jobs that the reader may not see: PAPPL gives them to anyone who names
// the subscription.
extern "C" void _papplSubscriptionIPPGetNotifications(pappl_client_t* client) {
  using Answer = void (*)(pappl_client_t*);
  const Answer pappl_answer = PapplFunction<Answer>(PapplSymbol::kSubscriptionIPPGetNotifications);
  if (!pappl_answer) return;
  // PAPPL asks the application whether the client may read first.
  pappl_answer(client);
  const Reader reader = NotificationReader(client);
  if (ipp_t* response = papplClientGetResponse(client); response && !reader.all) WithholdFromEvents(response, reader);
}

JobListViewer::JobListViewer(pappl_client_t* client, const App& app) { page_viewer = ReaderOf(client, app, nullptr); }

JobListViewer::~JobListViewer() { page_viewer.reset(); }

// A job's name, as PAPPL has it, but on a web page for a viewer who may
// not see it.
extern "C" const char* papplJobGetName(pappl_job_t* job) {
  const JobString pappl_name = PapplFunction<JobString>(PapplSymbol::kJobGetName);
  if (WithheldFromPage(job)) return kWithheld;
  return pappl_name ? pappl_name(job) : nullptr;
}

// A job's owner, likewise.
extern "C" const char* papplJobGetUsername(pappl_job_t* job) {
  const JobString pappl_owner = PapplFunction<JobString>(PapplSymbol::kJobGetUsername);
  if (WithheldFromPage(job)) return kWithheld;
  return pappl_owner ? pappl_owner(job) : nullptr;
}
