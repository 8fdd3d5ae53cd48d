// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0

#include "client/login.h"

#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The user name and password of an HTTP Basic Authorization field.
bool BasicCredentials(pappl_client_t* client, std::string& user, std::string& password) {
  const char* field = httpGetField(papplClientGetHTTP(client), HTTP_FIELD_AUTHORIZATION);
  if (!field || strncmp(field, "Basic ", 6) != 0) return false;
  char decoded[512];
  // One byte short of the buffer, so that the NUL written at decoded[length] always fits.
  int length = sizeof decoded - 1;
  if (!httpDecode64_2(decoded, &length, field + 6)) return false;
  decoded[length] = '\0';
  // The first colon ends the user name, so a password may hold more: "anna:a:b" gives the user
  // "anna" and the password "a:b".
  const char* colon = strchr(decoded, ':');
  if (!colon) return false;
  user.assign(decoded, size_t(colon - decoded));
  password = colon + 1;
  memset(decoded, 0, sizeof decoded);
  return !user.empty();
}

// PAM's conversation: the password for every prompt that hides its answer.
int Converse(int count, const struct pam_message** messages, struct pam_response** responses, void* password) {
  // PAM frees the array and each answer with free(), hence calloc and strdup. Zeroed entries leave
  // the other message styles with a null answer.
  auto* replies = static_cast<pam_response*>(calloc(size_t(count), sizeof(pam_response)));
  if (!replies) return PAM_BUF_ERR;
  for (int i = 0; i < count; i++)
    if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF)
      replies[i].resp = strdup(static_cast<const std::string*>(password)->c_str());
  *responses = replies;
  return PAM_SUCCESS;
}

// True when PAM's service accepts the user's password and account.  A
// service named by a path is that service file, outside PAM's folder.
bool CheckPassword(const std::string& service, const std::string& user, const std::string& password) {
  pam_conv conversation = {Converse, const_cast<std::string*>(&password)};
  pam_handle_t* pam = nullptr;
  // Split at the last slash: "/srv/pam/till" starts the service "till" from the folder "/srv/pam",
  // while "login" has no slash and is looked up in PAM's usual place.
  const size_t slash = service.rfind('/');
  const int started =
      slash == std::string::npos
          ? pam_start(service.c_str(), user.c_str(), &conversation, &pam)
          : pam_start_confdir(service.substr(slash + 1).c_str(), user.c_str(), &conversation,
                              service.substr(0, slash).c_str(), &pam);
  if (started != PAM_SUCCESS) return false;
  // An account with an empty password is refused here.
  int status = pam_authenticate(pam, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  // A right password is not enough: an expired account, for one, fails at this step. pam_end then
  // gets the status of the last call made.
  if (status == PAM_SUCCESS) status = pam_acct_mgmt(pam, PAM_SILENT);
  pam_end(pam, status);
  return status == PAM_SUCCESS;
}

}  // namespace

bool IsLocalSocket(pappl_client_t* client) {
  return httpAddrFamily(httpGetAddress(papplClientGetHTTP(client))) == AF_LOCAL;
}

std::string PeerName(pappl_client_t* client) {
  char name[256];
  const char* text = httpAddrString(httpGetAddress(papplClientGetHTTP(client)), name, sizeof name);
  return text ? text : "?";
}

bool OffersLogin(pappl_client_t* client) {
  const char* field = httpGetField(papplClientGetHTTP(client), HTTP_FIELD_AUTHORIZATION);
  return field && *field;
}

http_status_t CheckLogin(pappl_client_t* client, const App& app, std::string& user) {
  // Comes before the credentials are looked at: even a right password gets this answer over an
  // unencrypted connection, unless the client's address is loopback.
  if (!papplClientIsEncrypted(client) && !httpAddrLocalhost(httpGetAddress(papplClientGetHTTP(client))))
    return HTTP_STATUS_UPGRADE_REQUIRED;
  std::string password;
  // From here on user may be filled in although the login fails, so callers may rely on it only
  // with HTTP_STATUS_CONTINUE.
  if (!BasicCredentials(client, user, password)) return HTTP_STATUS_UNAUTHORIZED;
  const bool ok = CheckPassword(app.auth_service, user, password);
  password.assign(password.size(), '\0');
  return ok ? HTTP_STATUS_CONTINUE : HTTP_STATUS_UNAUTHORIZED;
}

bool InGroup(const std::string& user, const char* group_name, gid_t group_id) {
  const struct passwd* account = getpwnam(user.c_str());
  if (!account) return false;
  // Root is known by uid 0, not by name, and passes before any group is looked up.
  if (account->pw_uid == 0) return true;
  // A group found by name overrides the caller's group_id, which counts only when the name is
  // unknown.
  if (const struct group* named = getgrnam(group_name)) group_id = named->gr_gid;
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  // With more than 64 groups the call fails and sets count to the number needed: for 70, the
  // vector grows to 70 and the second call fills it. The account's primary group is in the list
  // too.
  if (getgrouplist(user.c_str(), account->pw_gid, groups.data(), &count) < 0) {
    groups.resize(size_t(count));
    getgrouplist(user.c_str(), account->pw_gid, groups.data(), &count);
  }
  for (int i = 0; i < count; i++)
    if (groups[size_t(i)] == group_id) return true;
  return false;
}

void DropRequestBody(pappl_client_t* client) {
  http_t* http = papplClientGetHTTP(client);
  // Only a request whose body is still being received has anything to drop; in other states the
  // connection is left as it is.
  if (httpGetState(http) == HTTP_STATE_POST_RECV) httpFlush(http);
}
