// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// A network printer's raw port (socket://HOST:PORT) as the application's
// own device, not PAPPL's: one connection to the printer, opened when the
// first byte is to go, that knows how much of what it was handed the
// printer has acknowledged and why it failed.  The job's side of the
// printer (printer_link.h) keeps it open while jobs wait and opens it
// again when it died.  USB and file devices stay PAPPL's.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "app.h"

// Registers the application's socket:// scheme, then PAPPL's own schemes
// for everything else (file, usb, dnssd, snmp).  Called before anything
// opens a device.
void AddDeviceSchemes();

// One printer's connection: opened when the first byte is to go, kept
// while jobs wait for the printer, closed once none does (PrinterLink),
// opened again when found dead.
struct Connection {
  std::string host;
  int port = 0;
  int fd = -1;
  int error = 0;         // the first failure since it was opened
  size_t written = 0;    // bytes handed to the connection since it was opened
  size_t acked = 0;      // of them, acknowledged when the attempt began
};

// The device's connection when it is the application's own socket
// device, else nullptr: a device of PAPPL's is never taken for one.
Connection* ConnectionOf(pappl_device_t* device);

// Connects to the printer, waiting some seconds at most; false with the
// reason in why.  A dead printer is noticed while idle too: keepalive
// probes after 10 s without traffic.
bool Connect(Connection& c, std::string& why);
void Disconnect(Connection& c);

// True while the connection can still take a job: no error, no reset, no
// end of stream from the printer.  What the printer sent (status bytes)
// stays for whoever reads it.
bool Alive(Connection& c);

// While the job waits on the printer: false, with the connection failed,
// once it broke, the printer stopped answering, or the server's stop
// leaves no more time.
bool StillSending(Connection& c);

// Bytes the printer's TCP has acknowledged since the connection opened:
// those handed to it less those the kernel still holds for the printer.
size_t BytesAcked(const Connection& c);

// Notes the first failure of the connection; later ones follow from it.
int Fail(Connection& c, int error);

// A connection's failure in words; ESHUTDOWN marks a send cut off because
// the server stops.
std::string ConnectionErrorText(int error);

// What the printer has sent back (its status answers) on the
// application's own socket device, at most bytes of it, waiting at most
// milliseconds for the first byte: the count, 0 when nothing came or the
// device is not connected yet (its first write connects it), -1 when the
// connection broke or the device is not the application's.
ssize_t ReadFromPrinter(pappl_device_t* device, void* buffer, size_t bytes, int milliseconds);
