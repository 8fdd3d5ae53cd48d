// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// Logins: the HTTP Basic Authorization of a request, checked with PAM,
// and membership of the admin group.  PAPPL's local socket is this machine
// itself and needs no login.
#pragma once

#include <sys/types.h>

#include <string>

#include "app.h"

// True for a client on PAPPL's local socket.
bool IsLocalSocket(pappl_client_t* client);

// The client's address, for the log.
std::string PeerName(pappl_client_t* client);

// True when the request carries an Authorization field.
bool OffersLogin(pappl_client_t* client);

// Checks the request's login over a connection that keeps it secret (TLS,
// or this machine): HTTP_STATUS_CONTINUE with the user's name in user,
// HTTP_STATUS_UNAUTHORIZED without a valid login, or
// HTTP_STATUS_UPGRADE_REQUIRED where the password would cross the network
// unencrypted.
http_status_t CheckLogin(pappl_client_t* client, const App& app, std::string& user);

// True when the user is root or a member of the group (by name, else by
// group_id).
bool InGroup(const std::string& user, const char* group_name, gid_t group_id);

// Reads and drops the rest of a request's body, so that a client still
// sending it gets the answer rather than a broken connection.
void DropRequestBody(pappl_client_t* client);
