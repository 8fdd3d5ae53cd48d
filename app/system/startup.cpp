// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// What the application does before PAPPL's main loop.  The server makes its
// state folder (SNAP_COMMON: the local socket and the saved printers), mode
// 0700 as the systemd unit makes it, so that a server started by hand works
// too.  A sub-command that finds no server to talk to says so and what to
// run, where PAPPL would try to start a server in the background and fail.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "app.h"

namespace {

// PAPPL's sub-commands that work through the server's local socket.
const char* const kClientCommands[] = {"add",     "autoadd", "cancel",  "default", "delete", "jobs",
                                       "modify",  "options", "pause",   "printers", "resume", "submit"};
// Every sub-command PAPPL knows.
const char* const kOtherCommands[] = {"devices", "drivers", "server", "shutdown", "status"};

bool Among(const char* word, const char* const* list, size_t count) {
  for (size_t i = 0; i < count; i++)
    if (strcmp(word, list[i]) == 0) return true;
  return false;
}

// The sub-command on PAPPL's command line ("submit" when it names none),
// or nullptr for --help and --version; remote is set when -u names a
// printer elsewhere.
const char* SubCommand(int argc, char* argv[], bool& remote) {
  const char* command = nullptr;
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    if (strcmp(arg, "--help") == 0 || strcmp(arg, "--version") == 0) return nullptr;
    if (arg[0] == '-' && arg[1] && arg[1] != '-') {
      if (arg[1] == 'u') remote = true;
      if (strchr("dhjmnotuv", arg[1])) i++;  // the option's value follows
      continue;
    }
    if (!command && (Among(arg, kClientCommands, std::size(kClientCommands)) ||
                     Among(arg, kOtherCommands, std::size(kOtherCommands))))
      command = arg;
  }
  return command ? command : "submit";
}

// Makes the folder and any missing parents; the folder itself mode 0700.
bool MakeStateFolder(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    if (mkdir(path.substr(0, slash).c_str(), 0755) != 0 && errno != EEXIST) return false;
  return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

// PAPPL's local socket for this user: the state folder's as root, else the
// user's own in the temporary folder.
std::string ServerSocket() {
  const char* state = getenv("SNAP_COMMON");
  if (getuid() == 0 && state) return std::string(state) + "/tarkel-printer-app.sock";
  return std::string(papplGetTempDir()) + "/tarkel-printer-app" + std::to_string(getuid()) + ".sock";
}

// 0 when the socket takes a connection, else the errno of the attempt.
int Reach(const std::string& path) {
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return ENAMETOOLONG;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  const int result = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
  close(fd);
  return result;
}

}  // namespace

int BeforeMainLoop(int argc, char* argv[]) {
  bool remote = false;
  const char* command = SubCommand(argc, argv, remote);
  if (!command) return -1;
  if (strcmp(command, "server") == 0) {
    const char* state = getenv("SNAP_COMMON");
    if (state && *state && !MakeStateFolder(state)) {
      fprintf(stderr, "tarkel-printer-app: Unable to make the state folder %s: %s\n", state, strerror(errno));
      return 1;
    }
    return -1;
  }
  if (remote || !Among(command, kClientCommands, std::size(kClientCommands))) return -1;
  const std::string socket = ServerSocket();
  const int error = Reach(socket);
  if (error == 0) return -1;
  fprintf(stderr, "tarkel-printer-app: The server is not running (%s: %s).\n", socket.c_str(), strerror(error));
  if (getuid() == 0)
    fputs("Start it with 'sudo systemctl start tarkel-printer-app', or run\n"
          "'sudo tarkel-printer-app server -o log-file=-' in another terminal, then try again.\n",
          stderr);
  else
    fprintf(stderr,
            "The system's printer application answers root only: run 'sudo tarkel-printer-app %s ...'.\n"
            "Or start a server of your own with 'tarkel-printer-app server -o log-file=-'.\n",
            command);
  return 1;
}
