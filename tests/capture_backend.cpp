// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// capture: a CUPS backend for the tests that writes the job's printer bytes
// to a file instead of a printer.
//
// Device URI: capture:/path/of/file[?delay=MS], where MS is a pause after
// every 4 KiB read, to play a slow printer.  Like CUPS's own backends while
// they copy a job from standard input, it ignores SIGTERM, so that the
// filter's last bytes after a cancellation still reach the file.  It
// answers the filters' side-channel requests as a file would: the
// connection is not bidirectional, and nothing else is known.
//
// Usage: capture                                      (lists the device)
//        capture job-id user title copies options [file]

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <cups/sidechannel.h>

// Answers one request on the side channel.
static void AnswerSideChannel() {
  cups_sc_command_t command;
  cups_sc_status_t status;
  char data[2048];
  int length = sizeof data;
  if (cupsSideChannelRead(&command, &status, data, &length, 0.0) != 0) return;
  if (command == CUPS_SC_CMD_GET_BIDI) {
    const char bidi = CUPS_SC_BIDI_NOT_SUPPORTED;
    cupsSideChannelWrite(command, CUPS_SC_STATUS_OK, &bidi, 1, 1.0);
  } else {
    cupsSideChannelWrite(command, CUPS_SC_STATUS_NOT_IMPLEMENTED, nullptr, 0, 1.0);
  }
}

int main(int argc, char* argv[]) {
  if (argc == 1) {
    puts("direct capture \"Unknown\" \"Capture to a file\"");
    return 0;
  }
  if (argc < 6 || argc > 7) {
    fputs("Usage: capture job-id user title copies options [file]\n", stderr);
    return 1;
  }
  signal(SIGTERM, SIG_IGN);

  const char* uri = getenv("DEVICE_URI");
  if (!uri || strncmp(uri, "capture:", 8) != 0) {
    fputs("ERROR: DEVICE_URI is not a capture: URI\n", stderr);
    return 1;
  }
  std::string path = uri + 8;
  useconds_t delay = 0;
  if (size_t query = path.find("?delay="); query != std::string::npos) {
    delay = static_cast<useconds_t>(atoi(path.c_str() + query + 7)) * 1000;
    path.resize(query);
  }

  int in = argc == 7 ? open(argv[6], O_RDONLY) : 0;
  int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0) {
    perror("ERROR: Unable to open the job or the capture file");
    return 1;
  }
  char buffer[4096];
  bool side_channel = fcntl(CUPS_SC_FD, F_GETFD) != -1;
  for (;;) {
    pollfd fds[2] = {{in, POLLIN, 0}, {CUPS_SC_FD, POLLIN, 0}};
    if (poll(fds, side_channel ? 2 : 1, -1) < 0 && errno != EINTR) break;
    if (side_channel && fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) side_channel = false;
    else if (side_channel && fds[1].revents & POLLIN) AnswerSideChannel();
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t count = read(in, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    for (ssize_t done = 0; done < count;) {
      ssize_t written = write(out, buffer + done, count - done);
      if (written < 0) {
        perror("ERROR: Unable to write the capture file");
        return 1;
      }
      done += written;
    }
    if (delay) usleep(delay);
  }
  close(out);
  return 0;
}
