// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// Finding printers where DNS-SD is not available.  PAPPL 1.3.1 browses and
// resolves DNS-SD services with an avahi client that it could not make when
// avahi-daemon (or the system bus) is not running, and avahi aborts the
// whole process on that missing client: the web interface's Add Printer
// page, Find-Devices, the devices sub-command and a job for a dnssd://
// printer would each end the server.  PAPPL calls papplDeviceList and
// papplDeviceOpen through the dynamic linker, so the definitions here stand
// in for them: while DNS-SD is not available they leave the DNS-SD browse
// out (USB and the other schemes are still listed, and a socket:// address
// can still be typed) and refuse to open a dnssd:// device; otherwise they
// hand every call to PAPPL's own.
#include <atomic>
#include <cstdio>
#include <cstring>

#include <avahi-client/client.h>
#include <avahi-common/simple-watch.h>

#include "pappl/symbols.h"

namespace {

// True when avahi-daemon answers on the system bus.
bool DnssdAvailable() {
  AvahiSimplePoll* poll = avahi_simple_poll_new();
  if (!poll) return false;
  int error = 0;
  AvahiClient* client = avahi_client_new(
      avahi_simple_poll_get(poll), AvahiClientFlags(0), [](AvahiClient*, AvahiClientState, void*) {}, nullptr, &error);
  const AvahiClientState state = client ? avahi_client_get_state(client) : AVAHI_CLIENT_FAILURE;
  if (client) avahi_client_free(client);
  avahi_simple_poll_free(poll);
  return state != AVAHI_CLIENT_FAILURE && state != AVAHI_CLIENT_CONNECTING;
}

// A message where PAPPL sends device errors: the caller's callback (the
// server's log), else standard error.
void Report(pappl_deverror_cb_t err_cb, void* err_data, const char* message) {
  if (err_cb) err_cb(message, err_data);
  else fprintf(stderr, "%s\n", message);
}

// News, not an error, for the server's log at information level: PAPPL's
// own searches hand papplLogDevice, which logs at error level, with the
// system as its data.  Elsewhere (the devices sub-command) as Report.
void ReportNews(pappl_deverror_cb_t err_cb, void* err_data, const char* message) {
  if (err_cb == papplLogDevice && err_data)
    papplLog(static_cast<pappl_system_t*>(err_data), PAPPL_LOGLEVEL_INFO, "%s", message);
  else
    Report(err_cb, err_data, message);
}

}  // namespace

extern "C" bool papplDeviceList(pappl_devtype_t types, pappl_device_cb_t cb, void* data, pappl_deverror_cb_t err_cb,
                                void* err_data) {
  using List = bool (*)(pappl_devtype_t, pappl_device_cb_t, void*, pappl_deverror_cb_t, void*);
  const List pappl_list = PapplFunction<List>(PapplSymbol::kDeviceList);
  static std::atomic<bool> said = false;
  if ((types & PAPPL_DEVTYPE_DNS_SD) && !DnssdAvailable()) {
    types = pappl_devtype_t(types & ~PAPPL_DEVTYPE_DNS_SD);
    if (!said.exchange(true))
      ReportNews(err_cb, err_data,
                 "Network discovery is off: DNS-SD (avahi-daemon) is not running.  USB printers are listed; "
                 "add a network printer by its address, socket://HOST:9100.");
  }
  return types && pappl_list && pappl_list(types, cb, data, err_cb, err_data);
}

extern "C" pappl_device_t* papplDeviceOpen(const char* device_uri, const char* name, pappl_deverror_cb_t err_cb,
                                           void* err_data) {
  using Open = pappl_device_t* (*)(const char*, const char*, pappl_deverror_cb_t, void*);
  const Open pappl_open = PapplFunction<Open>(PapplSymbol::kDeviceOpen);
  if (device_uri && strncmp(device_uri, "dnssd://", 8) == 0 && !DnssdAvailable()) {
    char message[1024];
    snprintf(message, sizeof message, "Unable to find %s: DNS-SD (avahi-daemon) is not running.", device_uri);
    Report(err_cb, err_data, message);
    return nullptr;
  }
  return pappl_open ? pappl_open(device_uri, name, err_cb, err_data) : nullptr;
}
