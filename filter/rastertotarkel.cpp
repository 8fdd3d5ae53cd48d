// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0
//
// rastertotarkel: CUPS filter that turns a CUPS raster job into the byte
// stream of a 512-dot ESC/POS receipt printer: drawer kicks, raster bands
// with paper feeds for blank rows, buzzer, feed and cut, printer reset.
//
// Usage: rastertotarkel job-id user title copies options [file]

#include "rastertotarkel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "printer_status.h"

// The filter is written against the CUPS 1.2 raster and PPD interfaces, which
// today's headers mark deprecated.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <cups/backend.h>
#include <cups/cups.h>
#include <cups/ppd.h>
#include <cups/raster.h>
#include <cups/sidechannel.h>

int EjectPage = 0;
int DotBytes = 0;
unsigned Resolution = 0;
int CutType = 0;
int Model = 0;
unsigned char* Planes[6] = {};
RowStore OutputBuffer;
const unsigned char* ImageBuffer = nullptr;
int ypos = 0;
volatile sig_atomic_t Cancelled = 0;

// The SIGTERM handler writes a byte here so that a raster read waiting on a
// pipe wakes up at once.
static int CancelPipe[2] = {-1, -1};

// The printer's status, for a job whose PPD asks for it (PrinterStatus)
// on a connection that carries the printer's answers back (CUPS's back
// channel, descriptor 3).  Once the printer has answered, the job watches
// it: what it sends back is read beside the writes and the raster reads,
// and CUPS is told the reasons (STATE:) and, while it cannot print, why
// (INFO:).
static struct {
  bool watched = false;      // the printer answered: its status is followed
  bool status_back = false;  // automatic status back is on for the job
  bool back_channel = true;  // the backend still passes the printer's bytes on
  printer_status::Reader reader;
  bool told = false;         // CUPS has been told the reasons once
  unsigned reasons = 0;      // as CUPS was last told them
  std::string message;       // the INFO: line shown while the printer cannot print
  double looked = 0;         // when the back channel was last read
} Printer;

// The line buffer holds at most this much of a raster line (524288 dots of
// 1 bit, wider than any printer's raster); longer lines are read in pieces
// of this size, so a header cannot make the filter allocate gigabytes.
static constexpr uint32_t MaxLineBuffer = 1u << 16;

// One read of several lines takes at most this many bytes: libcups copies
// them from the read-ahead in one go, and a copy of this size stays in the
// processor's fastest cache.
static constexpr uint32_t LineReadBytes = 8192;

// The NUL flush on cancellation never sends more than this: 364 x 2880
// bytes, which covers every cupsRowCount up to 2919.
static constexpr uint64_t MaxNulFlush = 1u << 20;

// Give every closed descriptor of 0 to 2 to /dev/null before anything is
// opened, so that no file or pipe of the filter's own takes the place of
// the raster input, the printer or the messages.  True when standard
// output was closed: the printer's bytes then have nowhere to go.
static bool OpenStandardDescriptors() {
  bool output_closed = false;
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is fd itself, those below it being open.
    if (open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) _exit(1);
    if (fd == 1) output_closed = true;
  }
  return output_closed;
}

// The printer's side refused bytes: say so, with the system's reason, and
// end the job at once.  _exit leaves what the output buffer still holds
// unsent, so nothing reaches the printer after the failure.
[[noreturn]] static void OutputFailed(int error) {
  fprintf(stderr, "ERROR: Unable to send print data to the printer: %s\n", strerror(error ? error : EIO));
  _exit(1);
}

// What is on its way to the printer: bytes put one at a time, sent with
// the next flush, or when the buffer is full.
static unsigned char OutputBytes[4096];
static size_t OutputCount = 0;

static void WriteToPrinter(struct iovec* parts, int count);

// Push what the output buffer holds to the printer.
static void FlushOutput() {
  if (OutputCount == 0) return;
  struct iovec part = {OutputBytes, OutputCount};
  OutputCount = 0;
  WriteToPrinter(&part, 1);
}

// Send one byte to the printer through the output buffer.
static void PutByte(int byte) {
  if (OutputCount == sizeof OutputBytes) FlushOutput();
  OutputBytes[OutputCount++] = static_cast<unsigned char>(byte);
}

static void PutBytes(const unsigned char* bytes, size_t length) {
  for (size_t i = 0; i < length; i++) PutByte(bytes[i]);
}

// Send one fixed command to the printer.
static void OutputCommand(PrinterCommand output) {
  for (int32_t i = 0; i < output.Length; i++)
    PutByte(output.Command[i]);
}

// Send entry index of a command table, or nothing when the table has no
// such entry.
template <size_t N>
static void OutputTableCommand(const PrinterCommand (&table)[N], int32_t index,
                               const char* name) {
  if (index < 0 || static_cast<size_t>(index) >= N) {
    fprintf(stderr, "DEBUG: No %s command for index %d, nothing sent\n", name,
            index);
    return;
  }
  OutputCommand(table[index]);
}

// Kick the drawers that a selector asks for: bit 0 drawer 1, bit 1 drawer
// 2, both with the same pulse.  A selector of -1 (option not given) kicks
// none, nor does any other negative selector, and a pulse index outside the
// tables sends no kick.
static void KickDrawers(int32_t selector, int32_t pulse) {
  if (selector == -1 || (selector & 3) == 0) return;
  if (selector < 0) {
    fprintf(stderr, "DEBUG: Drawer selector %d names no drawer, no kick sent\n", selector);
    return;
  }
  if (pulse < 0 || static_cast<size_t>(pulse) >= std::size(CashDrawer1PulseCommand)) {
    fprintf(stderr, "DEBUG: No drawer kick command for pulse index %d, nothing sent\n", pulse);
    return;
  }
  if (selector & 1) OutputCommand(CashDrawer1PulseCommand[pulse]);
  if (selector & 2) OutputCommand(CashDrawer2PulseCommand[pulse]);
}

// Once per job, before the first page: empty the band store.
static void Setup() {
  fputs("DEBUG: StartPage...\n", stderr);
  ypos = 0;
}

// Turn the job's automatic status back off, if it was on, and reset the
// printer (ESC @).
static void Shutdown() {
  if (Printer.status_back)
    PutBytes(printer_status::kAutomaticStatusOff, sizeof printer_status::kAutomaticStatusOff);
  Printer.status_back = false;
  PutByte(0x1B);
  PutByte(0x40);
}

// Report memory that could not be had, reset the printer and end the job.
[[noreturn]] static void OutOfMemory(const char* what) {
  fprintf(stderr, "ERROR: Unable to allocate memory for %s\n", what);
  Shutdown();
  FlushOutput();
  exit(1);
}

// The number that a PPD choice name begins with: blanks, a sign, digits.
static int32_t ChoiceNumber(const char* name) {
  long value = strtol(name, nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// The choice of a PPD option: its marked choice, else its default choice,
// else none.
static ppd_choice_t* OptionChoice(const char* keyword, ppd_file_t* ppd) {
  ppd_choice_t* choice = ppdFindMarkedChoice(ppd, keyword);
  if (!choice) {
    ppd_option_t* option = ppdFindOption(ppd, keyword);
    if (!option) return nullptr;
    choice = ppdFindChoice(option, option->defchoice);
  }
  return choice;
}

// The value of a PPD option: the number its choice begins with, else -1.
static int32_t getOptionChoiceIndex(const char* choiceName, ppd_file_t* ppd) {
  ppd_choice_t* choice = OptionChoice(choiceName, ppd);
  return choice ? ChoiceNumber(choice->choice) : -1;
}

// The value of a boolean PPD option: 1 for True, 0 for False, else the
// number its choice begins with, or -1.
static int32_t getOptionBoolean(const char* keyword, ppd_file_t* ppd) {
  ppd_choice_t* choice = OptionChoice(keyword, ppd);
  if (!choice) return -1;
  if (!strcasecmp(choice->choice, "True")) return 1;
  if (!strcasecmp(choice->choice, "False")) return 0;
  return ChoiceNumber(choice->choice);
}

// A job option's value as one line of a message: at most 64 characters,
// control characters shown as '?'.
static void PrintableValue(const char* value, char (&text)[65]) {
  size_t i = 0;
  for (; value[i] && i < 64; i++) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    text[i] = (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
  }
  text[i] = '\0';
}

// Say which job options of the printer's settings name no choice of the
// PPD: CUPS quietly uses the default in their place, and a drawer that
// stays shut should not be a mystery.
static void WarnAboutUnknownChoices(ppd_file_t* ppd, int num_options, cups_option_t* options) {
  for (const char* keyword : SettingKeywords) {
    const char* value = cupsGetOption(keyword, num_options, options);
    if (!value) continue;
    char given[65];
    PrintableValue(value, given);
    ppd_option_t* option = ppdFindOption(ppd, keyword);
    if (!option) {
      fprintf(stderr, "WARNING: %s=%s ignored: the printer has no option %s\n", keyword, given, keyword);
      continue;
    }
    if (ppdFindChoice(option, value)) continue;
    ppd_choice_t* used = ppdFindMarkedChoice(ppd, keyword);
    if (!used) used = ppdFindChoice(option, option->defchoice);
    fprintf(stderr, "WARNING: %s=%s is no choice of the printer, %s=%s is used\n", keyword, given, keyword,
            used ? used->choice : "(none)");
  }
}

// Read the job settings from the PPD's defaults and the job's options,
// marking them in the job's PPD.
static void initializeSettings(const char* CmdLineOptionSettings, ppd_file_t* ppd,
                               settings_* settings) {
  ppdMarkDefaults(ppd);

  cups_option_t* options = nullptr;
  int num_options = cupsParseOptions(CmdLineOptionSettings, 0, &options);
  if (num_options != 0 && options) cupsMarkOptions(ppd, num_options, options);

  settings->StartcashDrawer = getOptionChoiceIndex("StartCD", ppd);
  settings->StartcashDrawerPulseTime = getOptionChoiceIndex("StartCDPulse", ppd);
  settings->EndcashDrawer = getOptionChoiceIndex("EndCD", ppd);
  settings->EndcashDrawerPulseTime = getOptionChoiceIndex("EndCDPulse", ppd);
  settings->PrintingPosition = getOptionChoiceIndex("PrintArea", ppd);
  settings->beep = getOptionChoiceIndex("Beep", ppd);
  settings->TrimTop = getOptionChoiceIndex("TrimTop", ppd);
  settings->CutPages = getOptionChoiceIndex("CutPages", ppd);
  settings->PrinterStatus = getOptionBoolean("PrinterStatus", ppd);

  fprintf(stderr, "DEBUG: StartCashDrawer = %d Beep = %d\n",
          settings->StartcashDrawer, settings->beep);
  WarnAboutUnknownChoices(ppd, num_options, options);
  cupsFreeOptions(num_options, options);
}

// True when the host that the scheduler names as the job's origin is this
// machine: "localhost", which cupsd names its local socket's clients and
// those of a loopback address, or a loopback address itself (127.0.0.0/8,
// ::1, also in brackets or IPv4-mapped).  Any other name or address, this
// machine's own on the network among them, is the network.
static bool IsThisMachine(const char* host) {
  if (strcasecmp(host, "localhost") == 0) return true;
  std::string address = host;
  if (address.size() > 2 && address.front() == '[' && address.back() == ']')
    address = address.substr(1, address.size() - 2);
  struct in_addr v4;
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  struct in6_addr v6;
  if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
  return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

// Whether the queue lets jobs from the network kick the drawers: its PPD's
// default choice of NetworkDrawer is Allow.  A job's own NetworkDrawer
// counts for nothing; a PPD without the option allows none.
static bool NetworkKicksAllowed(ppd_file_t* ppd) {
  ppd_option_t* option = ppdFindOption(ppd, tarkel::kNetworkDrawerOption);
  return option && strcasecmp(option->defchoice, tarkel::kNetworkDrawerAllow) == 0;
}

// The value of a PPD option's default choice, whatever a job asks: the
// number the choice begins with, else -1.
static int32_t DefaultChoiceIndex(const char* keyword, ppd_file_t* ppd) {
  ppd_option_t* option = ppdFindOption(ppd, keyword);
  ppd_choice_t* choice = option ? ppdFindChoice(option, option->defchoice) : nullptr;
  return choice ? ChoiceNumber(choice->choice) : -1;
}

// The drawers that a selector and pulse index kick (bit 0 drawer 1, bit 1
// drawer 2): none for a negative selector or a pulse outside the tables.
static unsigned KickedDrawers(int32_t selector, int32_t pulse) {
  if (selector < 0 || pulse < 0 || static_cast<size_t>(pulse) >= std::size(CashDrawer1PulseCommand)) return 0;
  return static_cast<unsigned>(selector) & 3;
}

// Say that a job's own NetworkDrawer option is ignored: only the queue's
// administrator allows drawer kicks from the network.
static void WarnAboutJobNetworkDrawer(int num_options, cups_option_t* options) {
  const char* asked = cupsGetOption(tarkel::kNetworkDrawerOption, num_options, options);
  if (!asked) return;
  char given[65];
  PrintableValue(asked, given);
  fprintf(stderr, "WARNING: %s=%s ignored: only the queue's default counts (lpadmin -p QUEUE -o %s=%s)\n",
          tarkel::kNetworkDrawerOption, given, tarkel::kNetworkDrawerOption, tarkel::kNetworkDrawerAllow);
}

// Keep one kick of a job from the network to what the queue's defaults
// give: of the drawers it asks for, only those that the PPD's defaults kick
// too, with the defaults' pulse.  A kick that asks for no more is left as
// it is; one that loses a drawer or its pulse is said in a WARNING: line
// that names the job's host.
static void LimitKickToQueueDefaults(const char* when, int32_t& selector, int32_t& pulse,
                                     const char* selector_keyword, const char* pulse_keyword, ppd_file_t* ppd,
                                     const char* host) {
  const int32_t default_selector = DefaultChoiceIndex(selector_keyword, ppd);
  const int32_t default_pulse = DefaultChoiceIndex(pulse_keyword, ppd);
  const unsigned asked = KickedDrawers(selector, pulse);
  const unsigned given = KickedDrawers(default_selector, default_pulse);
  const unsigned kept = asked & given;
  if ((asked & ~given) == 0 && (kept == 0 || pulse == default_pulse)) return;
  selector = static_cast<int32_t>(kept);
  pulse = default_pulse;
  if (kept == 0)
    fprintf(stderr,
            "WARNING: Not opening the cash drawer %s printing: the job comes from %s and the queue does not "
            "allow drawer kicks from the network (%s)\n",
            when, host, tarkel::kNetworkDrawerOption);
  else
    fprintf(stderr,
            "WARNING: Opening the cash drawer %s printing as the queue's defaults do (%s=%u %s=%d), not as the "
            "job asks: the job comes from %s and the queue does not allow drawer kicks from the network (%s)\n",
            when, selector_keyword, kept, pulse_keyword, default_pulse, host, tarkel::kNetworkDrawerOption);
}

// A job from the network, on a queue that does not allow drawer kicks from
// there (NetworkDrawer), opens no drawer that the queue's own defaults
// would not, before printing or after.  A job from this machine, or one
// whose options name no origin (the filter run by hand, cupsfilter, the
// printer application), keeps the kicks of its settings.
static void KeepNetworkKicksToQueueDefaults(const char* CmdLineOptionSettings, ppd_file_t* ppd,
                                            settings_* settings) {
  cups_option_t* options = nullptr;
  const int num_options = cupsParseOptions(CmdLineOptionSettings, 0, &options);
  WarnAboutJobNetworkDrawer(num_options, options);
  const char* job_host = cupsGetOption("job-originating-host-name", num_options, options);
  if (job_host && !IsThisMachine(job_host)) {
    if (!NetworkKicksAllowed(ppd)) {
      char printable[65];
      PrintableValue(job_host, printable);
      const char* host = printable[0] ? printable : "an unnamed host";
      LimitKickToQueueDefaults("before", settings->StartcashDrawer, settings->StartcashDrawerPulseTime,
                               tarkel::kStartDrawerOption, tarkel::kStartPulseOption, ppd, host);
      LimitKickToQueueDefaults("after", settings->EndcashDrawer, settings->EndcashDrawerPulseTime,
                               tarkel::kEndDrawerOption, tarkel::kEndPulseOption, ppd, host);
    }
  }
  cupsFreeOptions(num_options, options);
}

// SIGTERM while a page is in progress, or while the job waits for the
// printer: note it and wake the raster read or the wait.  The work under
// way carries the cancellation out where it can stop.
static void CancelJob(int) {
  int saved_errno = errno;
  Cancelled = 1;
  if (CancelPipe[1] >= 0) {
    ssize_t ignored = write(CancelPipe[1], "T", 1);
    (void)ignored;
  }
  errno = saved_errno;
}

static void SetSigterm(void (*action)(int), int flags, struct sigaction* previous = nullptr) {
  struct sigaction sa = {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = action;
  sa.sa_flags = flags;
  sigaction(SIGTERM, &sa, previous);
}

// How long the backend may take to say whether the connection is
// bidirectional: the socket backend answers once its SNMP query is done
// (about 4 s when the printer has no SNMP).
static constexpr double SideChannelTimeout = 10;
// How long the printer has for its answers before the job, how often it
// is asked again while it cannot print, how often the back channel is
// read while the printer takes what it is sent, and how long a printer
// that has taken everything and is ready may stay silent at the job's end.
static constexpr double StatusAnswerTimeout = 1;
static constexpr double StatusAskInterval = 2;
static constexpr double StatusLookInterval = 0.1;
static constexpr double FinishTimeout = 5;

static double Seconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Whether the printer's connection is bidirectional, as CUPS's backend
// says over the side channel (descriptor 4, a local socket).  cupsfilter
// gives /dev/null there; a file: queue has no backend, and its side
// channel refuses the request at once, with a SIGPIPE that must not end
// the job.  A cancel while the backend thinks it over ends the job.
static bool BidirectionalPrinter() {
  struct stat side;
  int domain = 0;
  socklen_t length = sizeof domain;
  if (fstat(CUPS_SC_FD, &side) != 0 || !S_ISSOCK(side.st_mode) ||
      getsockopt(CUPS_SC_FD, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_UNIX)
    return false;
  const int back = fcntl(CUPS_BC_FD, F_GETFL);
  if (back == -1 || (back & O_ACCMODE) == O_WRONLY) return false;

  struct sigaction ignore = {}, previous;
  sigemptyset(&ignore.sa_mask);
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  const bool asked = cupsSideChannelWrite(CUPS_SC_CMD_GET_BIDI, CUPS_SC_STATUS_NONE, nullptr, 0, 1.0) == 0;
  sigaction(SIGPIPE, &previous, nullptr);
  if (!asked) return false;

  struct pollfd fds[2] = {{CUPS_SC_FD, POLLIN, 0}, {CancelPipe[0], POLLIN, 0}};
  const double end = Seconds() + SideChannelTimeout;
  for (double left; !Cancelled && (left = end - Seconds()) > 0;) {
    if (poll(fds, CancelPipe[0] >= 0 ? 2 : 1, int(left * 1000) + 1) < 0 && errno != EINTR) return false;
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    cups_sc_command_t command;
    cups_sc_status_t status;
    char bidi = 0;
    int datalen = 1;
    return cupsSideChannelRead(&command, &status, &bidi, &datalen, 0.0) == 0 &&
           command == CUPS_SC_CMD_GET_BIDI && status == CUPS_SC_STATUS_OK && datalen == 1 &&
           bidi == CUPS_SC_BIDI_SUPPORTED;
  }
  return false;
}

// Tell CUPS the printer's reasons that came and went.  The first time in
// a job it also clears what an earlier job left that no longer holds.
static void TellReasons(unsigned now) {
  const unsigned added = now & ~Printer.reasons;
  const unsigned removed = (Printer.told ? Printer.reasons : printer_status::kAllReasons) & ~now;
  for (auto [sign, reasons] : {std::pair{'+', added}, std::pair{'-', removed}}) {
    if (!reasons) continue;
    std::string line = std::string("STATE: ") + sign;
    for (unsigned bit = 1; bit & printer_status::kAllReasons; bit <<= 1)
      if (reasons & bit) {
        if (line.size() > 8) line += ',';
        line += printer_status::ReasonKeyword(static_cast<printer_status::Reason>(bit));
      }
    fprintf(stderr, "%s\n", line.c_str());
  }
  Printer.told = true;
  Printer.reasons = now;
}

// Tell CUPS the printer's reasons, and while it cannot print, why; once it
// can again, that it can.
static void ReportPrinterStatus() {
  const printer_status::Status& status = Printer.reader.status();
  TellReasons(status.Reasons());
  const std::string message = status.Message();
  if (message != Printer.message) {
    fprintf(stderr, "INFO: %s\n", message.empty() ? "Printer is ready" : message.c_str());
    Printer.message = message;
  }
}

// Read what the printer has sent back, and tell CUPS what changed.  The
// back channel's end (the backend is gone) ends the watch.
static void ReadBackChannel() {
  char bytes[256];
  ssize_t count = cupsBackChannelRead(bytes, sizeof bytes, 0.0);
  if (count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR)) {
    Printer.back_channel = false;
    return;
  }
  if (count < 0) return;
  const bool changed = Printer.reader.Take(reinterpret_cast<unsigned char*>(bytes), size_t(count));
  if (Printer.watched && changed) ReportPrinterStatus();
}

// poll(2) on the descriptors, and on the back channel while the printer
// is watched, whose bytes are read at once.  poll's result.
static int PollWithPrinter(struct pollfd* fds, nfds_t count, int timeout_ms) {
  struct pollfd all[4];
  for (nfds_t i = 0; i < count; i++) all[i] = fds[i];
  const bool back = (Printer.watched || Printer.reader.AnswersDue() > 0) && Printer.back_channel;
  if (back) all[count] = {CUPS_BC_FD, POLLIN, 0};
  const int ready = poll(all, count + (back ? 1 : 0), timeout_ms);
  for (nfds_t i = 0; i < count; i++) fds[i].revents = ready > 0 ? all[i].revents : 0;
  if (ready > 0 && back && all[count].revents) {
    Printer.looked = Seconds();
    ReadBackChannel();
  }
  return ready;
}

// While the printer takes what it is sent, read its news now and then.
static void LookAtPrinter() {
  if (Printer.watched && Printer.back_channel && Seconds() - Printer.looked >= StatusLookInterval) {
    Printer.looked = Seconds();
    PollWithPrinter(nullptr, 0, 0);
  }
}

// Wait until the printer sends something back (which is read), the job is
// cancelled or the deadline passes.
static void WatchPrinter(double deadline) {
  const double left = deadline - Seconds();
  if (left <= 0 || Cancelled || !Printer.back_channel) return;
  struct pollfd cancel = {CancelPipe[0], POLLIN, 0};
  PollWithPrinter(&cancel, CancelPipe[0] >= 0 ? 1 : 0, int(left * 1000) + 1);
}

// The printer has stopped answering: what it told no longer holds, and
// the job goes on without its status.
static void ForgetPrinterStatus() {
  Printer.watched = false;
  Printer.reader = {};
  TellReasons(0);
  Printer.message.clear();
}

// Ask the printer its real-time status (DLE EOT 1 to 4) at once, and wait
// up to a second for its four answers.  False when they did not all come.
static bool AskPrinterStatus() {
  PutBytes(printer_status::kAskRealTimeStatus, sizeof printer_status::kAskRealTimeStatus);
  Printer.reader.AskedRealTimeStatus();
  FlushOutput();
  const double end = Seconds() + StatusAnswerTimeout;
  while (Printer.reader.AnswersDue() > 0 && !Cancelled && Printer.back_channel && Seconds() < end) WatchPrinter(end);
  return Printer.reader.AnswersDue() == 0;
}

// Before the job's first byte, on a bidirectional connection: ask the
// printer's status.  While it cannot print (paper out, cover open,
// offline) nothing of the job is sent; it is asked again every two seconds,
// and the job goes on once it is ready, with automatic status back on for
// the job.  A printer that does not answer within a second prints the job
// as it comes.  A cancel meanwhile ends the job with nothing printed.
static void WaitUntilPrinterReady() {
  struct sigaction inherited;
  SetSigterm(CancelJob, SA_RESTART, &inherited);
  if (BidirectionalPrinter()) {
    // What the printer sent for an earlier document of the job is no
    // answer to these questions.
    for (struct pollfd back = {CUPS_BC_FD, POLLIN, 0}; poll(&back, 1, 0) > 0 && (back.revents & POLLIN);) {
      char stale[256];
      if (read(CUPS_BC_FD, stale, sizeof stale) <= 0) break;
    }
    if (AskPrinterStatus()) {
      Printer.watched = true;
      // From here on a write that the printer cannot take returns at once,
      // so that its news is read while it waits.
      fcntl(STDOUT_FILENO, F_SETFL, fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
      ReportPrinterStatus();
    }
    while (Printer.watched && !Printer.reader.status().Ready() && Printer.back_channel && !Cancelled) {
      for (const double next = Seconds() + StatusAskInterval; Seconds() < next && !Cancelled && Printer.back_channel;)
        WatchPrinter(next);
      if (!Cancelled && !AskPrinterStatus()) ForgetPrinterStatus();
    }
    if (!Printer.watched && !Cancelled)
      fputs("DEBUG: Printer status unknown: no answer within 1 s, printing without it\n", stderr);
    if (Printer.watched && !Cancelled) {
      PutBytes(printer_status::kAutomaticStatusOn, sizeof printer_status::kAutomaticStatusOn);
      Printer.status_back = true;
    }
  }
  if (Cancelled) {
    fputs("DEBUG: Job cancelled while waiting for the printer: nothing printed\n", stderr);
    FlushOutput();
    exit(0);
  }
  sigaction(SIGTERM, &inherited, nullptr);
}

// After the job's last command, on a watched printer: ask it to answer
// once it has printed everything (GS r), and its real-time status behind
// the job, and wait for the answers, so that a paper end or an open cover
// on the receipt's last stretch is shown as any other.  A printer that
// has taken everything, is ready and gives GS r no answer in 5 s is taken
// to have printed.  A cancel ends the wait: the job has been sent whole.
static void WaitForPrinterToFinish() {
  if (!Printer.status_back) return;
  PutBytes(printer_status::kAskAfterPrinting, sizeof printer_status::kAskAfterPrinting);
  Printer.reader.AskedAfterPrinting();
  PutBytes(printer_status::kAskRealTimeStatus, sizeof printer_status::kAskRealTimeStatus);
  Printer.reader.AskedRealTimeStatus();
  FlushOutput();

  struct sigaction before;
  SetSigterm(CancelJob, SA_RESTART, &before);
  double taken = -1;  // when the printer had taken everything and was ready
  while (!Printer.reader.AllPrinted() && Printer.back_channel && !Cancelled) {
    if (Printer.reader.AnswersDue() == 0 && Printer.reader.status().Ready()) {
      if (taken < 0) taken = Seconds();
      if (Seconds() - taken >= FinishTimeout) {
        fputs("DEBUG: The printer gives GS r no answer: taken to have printed\n", stderr);
        break;
      }
    } else {
      taken = -1;
    }
    WatchPrinter(Seconds() + (taken < 0 ? 1 : FinishTimeout - (Seconds() - taken)));
  }
  sigaction(SIGTERM, &before, nullptr);
}

// The job's raster input: its descriptor and what has been read ahead of
// libcups, which asks for a few bytes at a time.
struct RasterInput {
  explicit RasterInput(int fd) : fd(fd) {
    // A descriptor open for writing only holds no raster: nothing to wait for.
    int flags = fcntl(fd, F_GETFL);
    readable = flags != -1 && (flags & O_ACCMODE) != O_WRONLY;
  }
  int fd;
  bool readable;
  size_t next = 0, end = 0;
  uint64_t handed = 0;         // bytes handed to libcups so far
  unsigned char sync[4] = {};  // the first four of them: the stream's sync word
  unsigned char buffer[65536];
};

// Read what the job's descriptor has, up to length bytes, into buffer: the
// bytes read, 0 at the end of the raster, -1 on a read error or as soon as
// the job is cancelled, also while waiting on an idle pipe.  Kept out of
// line: libcups's reads that the read-ahead answers need none of it.
[[gnu::noinline]] static ssize_t ReadRasterInput(RasterInput* input, unsigned char* buffer, size_t length) {
  if (!input->readable) return 0;
  for (;;) {
    if (Cancelled) return -1;
    struct pollfd fds[2] = {{input->fd, POLLIN, 0}, {CancelPipe[0], POLLIN, 0}};
    if (PollWithPrinter(fds, CancelPipe[0] >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) return -1;
    if (Cancelled) return -1;
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
    ssize_t count = read(input->fd, buffer, length);
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return count;
  }
}

// Refill the read-ahead from the job's descriptor: the bytes read, or 0 or
// -1 as ReadRasterInput gives them.
static ssize_t FillRasterInput(RasterInput* input) {
  ssize_t count = ReadRasterInput(input, input->buffer, sizeof input->buffer);
  if (count <= 0) return count;
  input->next = 0;
  input->end = static_cast<size_t>(count);
  return count;
}

// Raster input for libcups: large reads on the job's descriptor, handed out
// as libcups asks.  When libcups refills a buffer of its own as large as
// the read-ahead (it does for compressed raster) and the read-ahead is
// empty, the read goes straight into libcups's buffer.
static ssize_t ReadRaster(void* ctx, unsigned char* buffer, size_t length) {
  RasterInput* input = static_cast<RasterInput*>(ctx);
  ssize_t count;
  if (input->next < input->end) {
    count = static_cast<ssize_t>(input->end - input->next < length ? input->end - input->next : length);
    memcpy(buffer, input->buffer + input->next, static_cast<size_t>(count));
    input->next += static_cast<size_t>(count);
  } else if (length >= sizeof input->buffer) {
    count = ReadRasterInput(input, buffer, length);
    if (count <= 0) return count;
  } else {
    if ((count = FillRasterInput(input)) <= 0) return count;
    return ReadRaster(ctx, buffer, length);
  }
  if (input->handed < sizeof input->sync) {
    const size_t left = sizeof input->sync - input->handed;
    memcpy(input->sync + input->handed, buffer, static_cast<size_t>(count) < left ? static_cast<size_t>(count) : left);
  }
  input->handed += static_cast<uint64_t>(count);
  return count;
}

// Whether libcups takes the stream's raster lines exactly as they lie in
// it, so that lines whose bytes the read-ahead holds are read without
// waiting for more: CUPS raster of version 1 or 3, in either byte order.
// Compressed raster (version 2, PWG raster, Apple raster) libcups reads
// ahead of its own.
static bool LinesLieInTheStream(const RasterInput& input) {
  for (const char* sync : {"RaSt", "tSaR", "RaS3", "3SaR"})
    if (memcmp(input.sync, sync, sizeof input.sync) == 0) return true;
  return false;
}

// The page's form feed, if it has margins; push everything out and disarm
// cancellation.
static void EjectAndDisarm() {
  if (EjectPage) PutByte(0x0C);
  FlushOutput();
  SetSigterm(SIG_IGN, 0);
}

// Release the page's line buffer and log the page end.
static void ReleaseLineBuffer() {
  free(Planes[0]);
  Planes[0] = nullptr;
  fprintf(stderr, "%s\n", PageEndMessage);
}

// Carry out a pending cancellation: a run of NULs that ends the printer's
// current raster data, the page end, the printer reset, and exit status 0.
[[noreturn]] static void CancelPendingJob() {
  uint64_t count = DotBytes ? static_cast<uint64_t>(DotBytes) * 2880 : 720;
  if (count > MaxNulFlush) count = MaxNulFlush;
  for (uint64_t i = 0; i < count; i++) PutByte(0x00);
  EjectAndDisarm();
  ReleaseLineBuffer();
  Shutdown();
  FlushOutput();
  exit(0);
}

// How many raster lines of length bytes one read may take: as many as fit
// in LineReadBytes, at least one and at most LinesPerRead.
static uint32_t LinesPerReadOf(uint32_t length) {
  if (length == 0 || length > LineReadBytes / 2) return 1;
  return LineReadBytes / length < LinesPerRead ? LineReadBytes / length : LinesPerRead;
}

// A page header field as the number the stream holds.  The enum-typed
// fields (cups_bool_t, cups_cut_t, ...) may hold any 32-bit value in a
// hostile stream, so they are read as plain numbers.
template <typename Field>
static int HeaderValue(const Field& field) {
  static_assert(sizeof(Field) == sizeof(unsigned));
  unsigned value;
  memcpy(&value, &field, sizeof value);
  return static_cast<int>(value);
}

// Open a page: arm cancellation, send the upside-down and printer start
// commands, log the header and set the page mode.
static void StartPage(const ppd_file_t* ppd, const cups_page_header_t* header) {
  SetSigterm(CancelJob, SA_RESTART);

  if (ppd && ppd->nickname && strstr(ppd->nickname, "TELVANE")) {
    PutByte(0x1B);  // ESC { 1: upside-down printing on
    PutByte(0x7B);
    PutByte(0x41);
  }
  OutputCommand(PrinterStartCommand);

  fprintf(stderr, "DEBUG: TraySwitch = %d\n", HeaderValue(header->TraySwitch));
  fprintf(stderr, "DEBUG: cupsMediaType =%d\n", HeaderValue(header->cupsMediaType));
  fprintf(stderr, "DEBUG: OutputType \"%.64s\"\n", header->OutputType);
  fprintf(stderr, "DEBUG: MediaType= \"%.64s\"\n", header->MediaType);
  fprintf(stderr, "DEBUG: ManualFeed=%d\n", HeaderValue(header->ManualFeed));
  fprintf(stderr, "DEBUG: CutMedia=%d\n", HeaderValue(header->CutMedia));
  fprintf(stderr, "DEBUG: Advance=%d\n", HeaderValue(header->AdvanceMedia));
  fprintf(stderr, "DEBUG: InsertSheet=%d\n", HeaderValue(header->InsertSheet));
  fprintf(stderr, "DEBUG: MediaPosition=%d\n", HeaderValue(header->MediaPosition));

  EjectPage = (header->Margins[0] || header->Margins[1]) ? 1 : 0;

  unsigned model_number = static_cast<unsigned>(ppd ? ppd->model_number : Model);
  if (model_number <= 1) {
    DotBytes = static_cast<int>(header->cupsRowCount / 8);
    Resolution = (header->HWResolution[0] != 180 ? 1 : 0) +
                 (header->HWResolution[1] != 180 ? 2 : 0);
    CutType = static_cast<int>(header->cupsMediaType);
  } else {
    if (Model > 3) {
      // ESC ( U: page, vertical and horizontal units of 1440 / dpi, base
      // unit 1440.  A resolution of 0 gives a unit of 00.
      auto unit = [](unsigned dpi) { return dpi ? (1440u / dpi) & 0xFF : 0u; };
      const unsigned char set_unit[10] = {
          0x1B, 0x28, 0x55, 0x05, 0x00,
          static_cast<unsigned char>(unit(header->HWResolution[1])),
          static_cast<unsigned char>(unit(header->HWResolution[1])),
          static_cast<unsigned char>(unit(header->HWResolution[0])), 0xA0, 0x05};
      OutputCommand({10, set_unit});
    }
    if (header->HWResolution[1] == 720) {
      static constexpr unsigned char micro_weave[6] = {0x1B, 0x28, 0x69, 0x01, 0x00, 0x01};
      static constexpr unsigned char dot_size[7] = {0x1B, 0x28, 0x65, 0x02, 0x00, 0x00, 0x01};
      OutputCommand({6, micro_weave});
      OutputCommand({7, dot_size});
    }
    DotBytes = 0;
  }

  const uint32_t length = header->cupsBytesPerLine < MaxLineBuffer ? header->cupsBytesPerLine : MaxLineBuffer;
  Planes[0] = static_cast<unsigned char*>(malloc(size_t(length) * LinesPerReadOf(header->cupsBytesPerLine)));
  if (!Planes[0]) OutOfMemory("the raster line");
}

// Close a page: form feed where it has margins, push the page out, disarm
// cancellation and release the line buffer.
static void EndPage(const cups_page_header_t*) {
  if (Cancelled) CancelPendingJob();
  EjectAndDisarm();
  if (Cancelled) CancelPendingJob();
  ReleaseLineBuffer();
}

// Read one raster line of length bytes, longer than the line buffer, in
// pieces of its size, and keep the 64 bytes from offset on in the row.
// False when the stream ends inside the line.
static bool ReadLineInPieces(cups_raster_t* ras, uint32_t length, uint32_t offset, unsigned char* row) {
  const uint32_t end = offset + PrintAreaBytes;
  for (uint32_t done = 0; done < length;) {
    const uint32_t piece = length - done < MaxLineBuffer ? length - done : MaxLineBuffer;
    if (cupsRasterReadPixels(ras, Planes[0], piece) == 0) return false;
    const uint32_t from = done > offset ? done : offset;
    const uint32_t to = done + piece < end ? done + piece : end;
    if (from < to) memcpy(row + (from - offset), Planes[0] + (from - done), to - from);
    done += piece;
  }
  return true;
}

// Write a message to standard error as it stands.  Standard error has no
// buffer, so a write of its own is what fputs would make, without the
// stream's work.
static void WriteMessage(const char* text, size_t length) {
  while (length > 0) {
    ssize_t written = write(STDERR_FILENO, text, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text += written;
    length -= static_cast<size_t>(written);
  }
}

// "INFO: Printing page P, N% complete...", formatted by hand: on a tall
// page the line comes every 128 rows, and printf would cost more than the
// rows themselves.
static void ReportProgress(int page, uint32_t y, uint32_t height) {
  char line[64] = "INFO: Printing page ";
  char* end = line + 20;
  auto append = [&end](uint64_t value) {
    char digits[20];
    int count = 0;
    do digits[count++] = static_cast<char>('0' + value % 10); while (value /= 10);
    while (count) *end++ = digits[--count];
  };
  append(static_cast<unsigned>(page));  // counted from 1
  memcpy(end, ", ", 2), end += 2;
  append(static_cast<uint64_t>(y) * 100 / height);
  memcpy(end, "% complete...\n", 14), end += 14;
  WriteMessage(line, static_cast<size_t>(end - line));
}

// True when the 64-byte row holds no ink.
static bool IsBlankRow(const unsigned char* row) {
  uint64_t w[PrintAreaBytes / 8];
  static_assert(sizeof w == PrintAreaBytes);
  memcpy(w, row, sizeof w);
  return ((w[0] | w[1]) | (w[2] | w[3]) | (w[4] | w[5]) | (w[6] | w[7])) == 0;
}

// Copy the 64-byte print area that begins at area into the row; true when
// it holds no ink, tested on the bytes as they pass.
static bool CopyPrintArea(unsigned char* row, const unsigned char* area) {
  uint64_t w[PrintAreaBytes / 8];
  memcpy(w, area, sizeof w);
  memcpy(row, w, sizeof w);
  return ((w[0] | w[1]) | (w[2] | w[3]) | (w[4] | w[5]) | (w[6] | w[7])) == 0;
}

static void RasterWriteRemain();
static void FeedBlankRows(uint64_t rows);

// The walk of one page's rows: the blank rows met since the last printed
// row, and whether a row of the page has been printed.
struct PageWalk {
  bool trim_top;  // no feed above the page's first printed row
  bool printed = false;
  uint64_t skipcnt = 0;
};

// Send the band store as one band and empty it.
static void SendBand() {
  if (Cancelled) CancelPendingJob();
  RasterWriteRemain();
  ypos = 0;
}

// Send the count rows just captured, which begin at row in the page row
// store behind the band under way: each run of printed rows as bands of at
// most 48 rows, each band as soon as its last row is in (its 48th row, or
// the blank row below it); one paper feed for each run of blank rows
// between printed rows, and above the first printed row unless the job
// trims the top, as soon as the printed row below it is in.  blank[i] is
// true when row i of them holds no ink.  Blank rows at the page's bottom
// feed nothing; what the page's last line leaves in the band store the
// capture sends.
static void BulkSending(PageWalk& walk, const unsigned char* row, uint32_t count, const bool* blank) {
  uint32_t i = 0;
  while (i < count) {
    if (ypos == 0) {
      const uint32_t first = i;
      while (i < count && blank[i]) i++;
      walk.skipcnt += i - first;
      if (i == count) return;
      if (walk.skipcnt) {
        if (Cancelled) CancelPendingJob();
        if (walk.printed || !walk.trim_top) FeedBlankRows(walk.skipcnt);
        walk.skipcnt = 0;
      }
      walk.printed = true;
      ImageBuffer = row + size_t(i) * PrintAreaBytes;
    }
    // The band's rows are counted here, and in the band store's count
    // once the run stops.
    uint32_t band = static_cast<uint32_t>(ypos);
    const uint32_t last = count - i < BandRows - band ? count : i + (BandRows - band);
    while (i < last && !blank[i]) i++, band++;
    ypos = static_cast<int>(band);
    if (i == count && band < BandRows) return;  // the band goes on in the next lines
    SendBand();
  }
}

// How many of the page's lines to read from line y on in one call: when
// libcups takes the lines as they lie in the stream, as many as the
// read-ahead holds whole, so that the read waits for no line beyond them,
// up to most and to the line of the next progress message; else, or when
// the read-ahead holds less, one.
static uint32_t LinesToRead(const RasterInput& input, bool lines_lie, uint32_t length, uint32_t y, uint32_t height,
                            uint32_t most) {
  if (!lines_lie || length == 0) return 1;
  uint64_t lines = (input.end - input.next) / length;
  if (lines > most) lines = most;
  if (lines > 128 - y % 128) lines = 128 - y % 128;
  if (lines > height - y) lines = height - y;
  return lines ? static_cast<uint32_t>(lines) : 1;
}

// Read the page's next count raster lines and keep the print area of each,
// which begins at offset, in the rows; blank[i] tells whether row i holds
// no ink, tested as the row is copied where it is copied.  Lines of the
// print area's width are read straight into the rows.  False when the
// stream ends inside the lines.
static bool CaptureRows(cups_raster_t* ras, uint32_t length, uint32_t offset, uint32_t count, unsigned char* rows,
                        bool* blank) {
  if (length == PrintAreaBytes) {
    if (cupsRasterReadPixels(ras, rows, count * length) == 0) return false;
    for (uint32_t i = 0; i < count; i++) blank[i] = IsBlankRow(rows + i * PrintAreaBytes);
    return true;
  }
  if (length > MaxLineBuffer) {
    if (!ReadLineInPieces(ras, length, offset, rows)) return false;
    blank[0] = IsBlankRow(rows);
    return true;
  }
  if (cupsRasterReadPixels(ras, Planes[0], count * length) == 0) return false;
  const unsigned char* line = Planes[0];
  for (uint32_t i = 0; i < count; i++, rows += PrintAreaBytes, line += length) {
    if (length > PrintAreaBytes) {
      blank[i] = CopyPrintArea(rows, line + offset);
    } else {
      memcpy(rows, line, length);
      memset(rows + length, 0, PrintAreaBytes - length);
      blank[i] = IsBlankRow(rows);
    }
  }
  return true;
}

// Read every raster line of the page, keep its 64-byte print area, from
// the left, the centre or the right of the line, in the page row store,
// and send the rows to the printer as they come (BulkSending), with a
// progress message every 128 lines.  A line shorter than the row leaves
// the rest of it 00; a line longer than the line buffer is read in pieces.
// The capture stops at the first line that cannot be read: the page
// prints what came.
static void CaptureLines(cups_raster_t* ras, const RasterInput& input, const cups_page_header_t* header,
                         const settings_& settings, int page) {
  const uint32_t length = header->cupsBytesPerLine;
  const uint32_t height = header->cupsHeight;
  const uint32_t offset = tarkel::PrintAreaOffset(length, PrintAreaBytes, settings.PrintingPosition);
  const uint32_t most = LinesPerReadOf(length);
  const bool lines_lie = LinesLieInTheStream(input);
  RowStore& store = OutputBuffer;
  PageWalk walk = {settings.TrimTop == 1};
  store.used = 0;
  store.rows = 0;

  for (uint32_t y = 0; y < height;) {
    if (Cancelled) CancelPendingJob();
    if (y % 128 == 0) ReportProgress(page, y, height);
    const uint32_t count = LinesToRead(input, lines_lie, length, y, height, most);
    // Room for the lines behind the band under way.
    if (ypos == 0) {
      store.used = 0;
    } else if (store.used + count > BandRows + LinesPerRead) {
      memmove(store.bytes, ImageBuffer, size_t(ypos) * PrintAreaBytes);
      ImageBuffer = store.bytes;
      store.used = static_cast<size_t>(ypos);
    }
    unsigned char* const rows = store.bytes + store.used * PrintAreaBytes;
    bool blank[LinesPerRead];
    if (!CaptureRows(ras, length, offset, count, rows, blank)) {
      if (Cancelled) CancelPendingJob();
      fputs("DEBUG: ReadPixels() Failed\n", stderr);
      break;
    }
    // What page start sent goes to the printer once the first line is in.
    if (y == 0) FlushOutput();
    y += count;
    store.used += count;
    store.rows = y;
    BulkSending(walk, rows, count, blank);
  }
  if (ypos) SendBand();
}

// Write the parts to the printer's descriptor, resumed where it took only
// some of them.  While a printer whose status is watched takes nothing
// (its paper ran out, say), what it sends back is read meanwhile.
static void WriteToPrinter(struct iovec* parts, int count) {
  while (count > 0) {
    LookAtPrinter();
    ssize_t written = writev(STDOUT_FILENO, parts, count);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno == EAGAIN) {
      struct pollfd out = {STDOUT_FILENO, POLLOUT, 0};
      PollWithPrinter(&out, 1, -1);
      continue;
    }
    if (written <= 0) OutputFailed(written < 0 ? errno : EIO);
    size_t done = static_cast<size_t>(written);
    while (count > 0 && done >= parts->iov_len) done -= parts->iov_len, parts++, count--;
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + done;
      parts->iov_len -= done;
    }
  }
}

// Send bytes to the printer at once: what the output buffer holds, then
// the parts in one write.
static void SendNow(struct iovec* parts, int count) {
  FlushOutput();
  WriteToPrinter(parts, count);
}

// Send the ypos rows of the band store as one raster band: ESC J 0, then
// GS v 0 in the page's raster mode.  Modes 1 and 3 (double width) send the
// first 32 bytes of each row.
static void RasterWriteRemain() {
  const int heigh = ypos;
  const int inch = (Resolution == 1 || Resolution == 3) ? 32 : 64;
  unsigned char band_header[11] = {
      0x1B, 0x4A, 0x00, 0x1D, 0x76, 0x30,
      static_cast<unsigned char>(Resolution & 0xFF),
      static_cast<unsigned char>(inch), 0x00,
      static_cast<unsigned char>(heigh & 0xFF),
      static_cast<unsigned char>(heigh >> 8)};
  struct iovec parts[1 + BandRows];
  parts[0] = {band_header, sizeof band_header};
  int count = 1;
  if (inch == PrintAreaBytes) {
    parts[count++] = {const_cast<unsigned char*>(ImageBuffer), static_cast<size_t>(heigh) * PrintAreaBytes};
  } else {
    for (int row = 0; row < heigh; row++)
      parts[count++] = {const_cast<unsigned char*>(ImageBuffer + row * PrintAreaBytes), static_cast<size_t>(inch)};
  }
  SendNow(parts, count);
}

// Feed the paper past a run of blank rows: ESC J n, one unit a row in
// modes 0 and 1, two in modes 2 and 3; runs longer than one command can
// feed take several.
static void FeedBlankRows(uint64_t rows) {
  uint64_t units = Resolution > 1 ? 2 * rows : rows;
  while (units > 255) {
    static constexpr unsigned char most[3] = {0x1B, 0x4A, 0xFF};
    PutBytes(most, sizeof most);
    units -= 255;
  }
  unsigned char feed[3] = {0x1B, 0x4A, static_cast<unsigned char>(units)};
  struct iovec part = {feed, sizeof feed};
  SendNow(&part, 1);
}

int main(int argc, char* argv[]) {
  const bool output_closed = OpenStandardDescriptors();
  setbuf(stderr, nullptr);

  if (static_cast<unsigned>(argc - 6) > 1) {
    fputs("ERROR: rastertomorvin job-id user title copies options [file]\n", stderr);
    return 1;
  }
  if (output_closed) {
    fputs("ERROR: Standard output is closed: the printer's bytes have nowhere to go\n", stderr);
    return 1;
  }

  int fd = 0;
  if (argc == 7) {
    fd = open(argv[6], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      perror("ERROR: Unable to open raster file - ");
      sleep(1);
      return 1;
    }
  }

  // The PPD is read once: its settings, its model number and its
  // NickName, which the job's page starts read, come from the one handle.
  ppd_file_t* ppd = nullptr;
  if (const char* path = getenv("PPD")) ppd = ppdOpenFile(path);
  settings_ settings;
  initializeSettings(argv[5], ppd, &settings);
  KeepNetworkKicksToQueueDefaults(argv[5], ppd, &settings);

  if (pipe2(CancelPipe, O_NONBLOCK | O_CLOEXEC) != 0) CancelPipe[0] = CancelPipe[1] = -1;
  RasterInput input(fd);
  cups_raster_t* ras = cupsRasterOpenIO(ReadRaster, &input, CUPS_RASTER_READ);

  if (settings.PrinterStatus == 1) WaitUntilPrinterReady();
  KickDrawers(settings.StartcashDrawer, settings.StartcashDrawerPulseTime);

  if (ppd) Model = ppd->model_number;

  Setup();

  int page = 0;
  cups_page_header_t header;
  // The first page that the raster stream ended inside, and how many of its
  // rows came: it prints what it got and the job ends as any other, but the
  // job has failed.
  struct {
    int page = 0;
    size_t rows = 0;
    uint32_t height = 0;
  } cut_short;
  while (ras && cupsRasterReadHeader(ras, &header)) {
    page++;
    // The page before this one ends as the job does: fed to the cutter and cut.
    if (page > 1 && settings.CutPages == 1) OutputTableCommand(PageCutTypeCommand, CutType, "feed and cut");
    fprintf(stderr, "PAGE: %d %d\n", page, static_cast<int>(header.NumCopies));
    StartPage(ppd, &header);
    fprintf(stderr, "DEBUG: DRIM header.cupsHeight = %d CutType =%d\n",
            static_cast<int>(header.cupsHeight), CutType);
    fprintf(stderr, "DEBUG: HWResolution = [ %d %d ]\n",
            static_cast<int>(header.HWResolution[0]),
            static_cast<int>(header.HWResolution[1]));
    fprintf(stderr, "DEBUG: PageSize = [ %d %d ]\n",
            static_cast<int>(header.PageSize[0]), static_cast<int>(header.PageSize[1]));
    CaptureLines(ras, input, &header, settings, page);
    if (OutputBuffer.rows < header.cupsHeight && !cut_short.page)
      cut_short = {page, OutputBuffer.rows, header.cupsHeight};
    EndPage(&header);
  }

  KickDrawers(settings.EndcashDrawer, settings.EndcashDrawerPulseTime);
  OutputTableCommand(BeepCommand, settings.beep, "beep");
  OutputTableCommand(PageCutTypeCommand, CutType, "feed and cut");
  WaitForPrinterToFinish();
  Shutdown();
  // The job end goes out before the job's outcome is told: a printer that
  // refuses it has not printed the job.
  FlushOutput();

  ppdClose(ppd);
  if (ras) cupsRasterClose(ras);
  if (fd != 0) close(fd);
  for (int& end : CancelPipe)
    if (end >= 0) close(end), end = -1;

  if (page == 0) {
    fputs("ERROR: No pages found!\n", stderr);
    return 1;
  }
  if (cut_short.page) {
    fprintf(stderr, "ERROR: Page %d is cut short: the print data ended after %zu of its %u rows\n", cut_short.page,
            cut_short.rows, cut_short.height);
    return 1;
  }
  fputs("INFO: CUPS v1.2.0 is ready to print.\n", stderr);
  return 0;
}
