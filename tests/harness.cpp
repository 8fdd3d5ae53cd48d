// Copyright 2026 The Tarkel receipt driver authors
// SPDX-License-Identifier: Apache-2.0

#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "start_program.h"

// Builds raster streams and PPDs for the tests, runs programs with their standard streams on
// pipes, and gathers output, messages, exit status, time and memory use into a Result. Pages come
// from the page makers and become a stream in WriteRaster or RawRaster. RunFilter is the short way
// through a FilterRun: construct, Feed, Wait. A test may instead call these itself, with
// CloseInput, Signal and the WaitFor methods in between. Pump does the reading for all of them, so
// output collects in one pair of strings whichever method is waiting. The helpers further down
// start scripts and CUPS tools through the same RunFilter, or read logs and stop processes.
extern char** environ;

namespace harness {

namespace {
// While this is null, Fail prints the message and exits; a handler set here takes over both.
FailureHandler failure_handler = nullptr;

// Debian puts CUPS's administration programs (cupsfilter, lpadmin, lpinfo,
// cupsd) in /usr/sbin, which is on root's PATH but not on a normal user's:
// the programs that the tests run, and the scripts and servers they start,
// are looked up there too, after the caller's own PATH.
const bool kSystemProgramsOnPath = [] {
  // Runs during static initialization and changes this process's own environment, which FilterRun
  // later copies for the programs it starts.
  std::string path = getenv("PATH") ? getenv("PATH") : "/usr/local/bin:/usr/bin:/bin";
  // The colons around both strings make only a whole entry match, so /usr/sbin/extra does not
  // count as /usr/sbin. A PATH of /usr/bin:/bin becomes /usr/bin:/bin:/usr/sbin:/sbin, and
  // directories already listed keep their place.
  for (const char* dir : {"/usr/sbin", "/sbin"})
    if ((":" + path + ":").find(std::string(":") + dir + ":") == std::string::npos) path += std::string(":") + dir;
  return setenv("PATH", path.c_str(), 1) == 0;
}();
}  // namespace

void SetFailureHandler(FailureHandler handler) { failure_handler = handler; }

// With a handler set, this returns to the caller if the handler returns; without one it ends the
// process with status 1.
void Fail(const std::string& message) {
  if (failure_handler) return failure_handler(message);
  fprintf(stderr, "%s\n", message.c_str());
  exit(1);
}

namespace {

double Now() {
  using namespace std::chrono;
  // The steady clock keeps deadlines and run times right when the system's time is changed.
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The write callback for cupsRasterOpenIO: ctx is the std::string that collects the stream.
// Returning the full length tells libcups that everything was written.
ssize_t AppendToString(void* ctx, unsigned char* buffer, size_t length) {
  static_cast<std::string*>(ctx)->append(reinterpret_cast<char*>(buffer), length);
  return static_cast<ssize_t>(length);
}

// Each line keeps its newline, so joining the lines gives the text back. "a\nb" gives "a\n" and
// "b", and an empty text gives no lines.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline ends at the text's last character, so the substr below takes
    // it whole and the loop stops.
    if (end == std::string::npos) end = text.size() - 1;
    lines.push_back(text.substr(start, end - start + 1));
    start = end + 1;
  }
  return lines;
}

}  // namespace

// Describes a page of one bit per dot at 180 dpi. The width follows from the bytes: 64 bytes are
// 512 dots. PageSize is in points, so 100 rows give 100 * 72 / 180 = 40; its width stays 204
// whatever bytes_per_line is.
cups_page_header_t MakeHeader(unsigned height, unsigned bytes_per_line) {
  cups_page_header_t h;
  memset(&h, 0, sizeof h);
  strcpy(h.MediaClass, "PwgRaster");
  h.HWResolution[0] = h.HWResolution[1] = 180;
  h.PageSize[0] = 204;
  h.PageSize[1] = height * 72 / 180;
  h.NumCopies = 1;
  h.cupsWidth = bytes_per_line * 8;
  h.cupsHeight = height;
  h.cupsBitsPerColor = 1;
  h.cupsBitsPerPixel = 1;
  h.cupsBytesPerLine = bytes_per_line;
  h.cupsColorOrder = CUPS_ORDER_CHUNKED;
  h.cupsColorSpace = CUPS_CSPACE_K;
  h.cupsRowCount = 24;
  return h;
}

// The line is stored as given, whatever its length; WriteRaster pads a short one, RawRaster does
// not.
Page UniformPage(unsigned height, const std::string& line, unsigned bytes_per_line) {
  return Page{MakeHeader(height, bytes_per_line), std::vector<std::string>(height, line)};
}

Page ReceiptPage(unsigned height, bool ink_on_every_line) {
  Page page{MakeHeader(height), {}};
  for (unsigned y = 0; y < height; y++) {
    std::string line(64, '\0');
    // Without ink_on_every_line, 40 rows of ink alternate with 20 blank ones: rows 0 to 39 are
    // inked, 40 to 59 blank, 60 to 99 inked again.
    if (ink_on_every_line || (y / 20) % 3 != 2)
      for (size_t i = 0; i < line.size(); i++) line[i] = char(((y + 3) * 2654435761u + i * 40503u) >> 11);
    page.lines.push_back(line);
  }
  return page;
}

// Lets libcups encode the pages in the given mode. With no pages the stream holds just the sync
// word, which RawRaster relies on.
std::string WriteRaster(const std::vector<Page>& pages, cups_mode_t mode) {
  std::string stream;
  cups_raster_t* ras = cupsRasterOpenIO(AppendToString, &stream, mode);
  if (!ras) throw std::runtime_error("cupsRasterOpenIO failed");
  for (const Page& page : pages) {
    cups_page_header2_t header;
    memset(&header, 0, sizeof header);
    // The older header is the leading part of the newer one, so copying its size fills the common
    // fields and leaves the rest zero.
    memcpy(&header, &page.header, sizeof page.header);
    // PWG raster and Apple raster say how many pages the document has.
    header.cupsInteger[CUPS_RASTER_PWG_TotalPageCount] = unsigned(pages.size());
    if (!cupsRasterWriteHeader2(ras, &header)) throw std::runtime_error("cupsRasterWriteHeader2 failed");
    std::string line;
    for (const std::string& text : page.lines) {
      line = text;
      // Padding is done on a copy, so the caller's page stays as it was. A line longer than the
      // header says is passed on at its full length.
      if (line.size() < header.cupsBytesPerLine) line.resize(header.cupsBytesPerLine, '\0');
      cupsRasterWritePixels(ras, reinterpret_cast<unsigned char*>(line.data()),
                            static_cast<unsigned>(line.size()));
    }
  }
  cupsRasterClose(ras);
  return stream;
}

// A page 567 dots wide, which is no multiple of 8: at 1 bit a line takes (567 + 7) / 8 = 71 bytes
// with spare bits at its end, at 8 bits 567 bytes.
Page PhonePage(unsigned height, unsigned bits) {
  const unsigned width = 567;
  Page page{MakeHeader(height, (width * bits + 7) / 8), {}};
  page.header.cupsWidth = width;
  page.header.PageSize[0] = 227;
  // Adding 0.5 rounds to the nearest point, where MakeHeader cuts off: 401 rows are 160.4 points
  // and give 160, 404 rows are 161.6 and give 162.
  page.header.PageSize[1] = unsigned(height * 72.0 / 180 + 0.5);
  page.header.cupsBitsPerColor = page.header.cupsBitsPerPixel = bits;
  page.header.cupsColorSpace = bits == 1 ? CUPS_CSPACE_K : CUPS_CSPACE_SW;
  page.header.cupsRowCount = 0;
  for (unsigned y = 0; y < height; y++) {
    // White is 0 in the black colour space used for 1 bit, but 0xFF in the grey one used for 8
    // bits.
    std::string line(page.header.cupsBytesPerLine, bits == 1 ? '\0' : '\xFF');
    // Text rows come in bands of 24 with 12 blank rows between. On a page of 400 rows they lie
    // within rows 41 to 319, and the grey ramp of an 8-bit page fills rows 320 to 359. The two
    // ranges cannot overlap, since one needs y + 80 below height and the other does not.
    const bool text = y > 40 && y + 80 < height && (y / 12) % 3 != 2;
    const bool shades = bits == 8 && y + 80 >= height && y + 40 < height;
    for (unsigned x = 40; x + 40 < width; x++) {
      const bool ink = text && ((x / 5 + y / 3) % 4 != 0) && ((x * 7 + y * 3) % 11 < 6);
      // The leftmost dot is the byte's highest bit: x = 42 sets 0x80 >> 2 = 0x20 in byte 5.
      if (bits == 1 && ink) line[x / 8] = char(line[x / 8] | (0x80 >> (x % 8)));
      if (bits == 8 && ink) line[x] = char(((x * 37 + y * 11) % 3) * 100);  // 0, 100 or 200: edges of a glyph
      // The ramp spans the full range between the margins: x = 40 gives 0, and the last column, x
      // = 526, gives 486 * 255 / 486 = 255.
      if (shades) line[x] = char((x - 40) * 255 / (width - 81));
    }
    page.lines.push_back(line);
  }
  return page;
}

// Writes headers and lines without libcups's checks or padding, so a page may hold fewer, shorter
// or longer lines than its header promises.
std::string RawRaster(const std::vector<Page>& pages) {
  // The uncompressed sync word in this machine's byte order, as libcups's
  // writer puts it.
  std::string stream = WriteRaster({}).substr(0, 4);
  for (const Page& page : pages) {
    cups_page_header2_t header;
    memset(&header, 0, sizeof header);
    memcpy(&header, &page.header, sizeof page.header);
    // The header goes out as it lies in memory, in the same byte order as the sync word.
    stream.append(reinterpret_cast<const char*>(&header), sizeof header);
    for (const std::string& line : page.lines) stream += line;
  }
  return stream;
}

// Each option offers the choices 0 to 5 and takes the given number as its default. A number
// outside that range becomes a default that no choice matches.
std::vector<PpdOption> JobOptions(int start_cd, int start_pulse, int end_cd,
                                  int end_pulse, int print_area, int beep) {
  std::vector<std::string> choices = {"0", "1", "2", "3", "4", "5"};
  return {{"StartCD", std::to_string(start_cd), choices},
          {"StartCDPulse", std::to_string(start_pulse), choices},
          {"EndCD", std::to_string(end_cd), choices},
          {"EndCDPulse", std::to_string(end_pulse), choices},
          {"PrintArea", std::to_string(print_area), choices},
          {"Beep", std::to_string(beep), choices}};
}

// The options' values reach a reader of this PPD through the Default lines: JobOptions with
// start_cd 3 gives "*DefaultStartCD: 3". Each choice's own code is an empty string.
std::string PpdText(const std::string& nickname, int model_number,
                    const std::vector<PpdOption>& options) {
  std::string text =
      "*PPD-Adobe: \"4.3\"\n"
      "*FormatVersion: \"4.3\"\n"
      "*FileVersion: \"1.0\"\n"
      "*LanguageVersion: English\n"
      "*LanguageEncoding: ISOLatin1\n"
      "*PCFileName: \"TEST.PPD\"\n"
      "*Manufacturer: \"Tarkel\"\n"
      "*Product: \"(Test)\"\n"
      "*ModelName: \"Test\"\n"
      "*ShortNickName: \"Test\"\n";
  // An empty nickname leaves the whole NickName line out, for a PPD without one.
  if (!nickname.empty()) text += "*NickName: \"" + nickname + "\"\n";
  text += "*cupsModelNumber: " + std::to_string(model_number) + "\n";
  for (const PpdOption& option : options) {
    text += "*OpenUI *" + option.keyword + "/" + option.keyword + ": PickOne\n";
    text += "*Default" + option.keyword + ": " + option.default_choice + "\n";
    for (const std::string& choice : option.choices)
      text += "*" + option.keyword + " " + choice + "/" + choice + ": \"\"\n";
    text += "*CloseUI: *" + option.keyword + "\n";
  }
  return text;
}

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so pattern holds the real directory name afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "tarkel-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The overload with an error code reports a failed removal there instead of throwing, which a
  // destructor must not do.
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Write(const std::string& name, const std::string& contents) const {
  std::string file = path_ + "/" + name;
  // The temporary stream is closed at the end of this statement, so the file is complete when its
  // path is returned.
  std::ofstream(file, std::ios::binary) << contents;
  return file;
}

std::string Result::Err() const {
  std::string all;
  for (const std::string& line : err) all += line;
  return all;
}

// An environment variable can point the tests at another program, such as an installed one. An
// unset or empty variable means the built one.
std::string ProgramUnderTest(const char* variable, const char* built) {
  const char* path = getenv(variable);
  return path && *path ? path : built;
}

std::string FilterPath() { return ProgramUnderTest("TARKEL_FILTER", FILTER_PATH); }

std::vector<std::string> DriverFilters() {
  return {FilterPath(), ProgramUnderTest("TARKEL_IMAGE_FILTER", IMAGE_FILTER_PATH),
          ProgramUnderTest("TARKEL_TEXT_FILTER", TEXT_FILTER_PATH),
          ProgramUnderTest("TARKEL_BANNER_FILTER", BANNER_FILTER_PATH),
          ProgramUnderTest("TARKEL_PWG_FILTER", PWG_FILTER_PATH)};
}

std::string PreviewPath() { return ProgramUnderTest("TARKEL_PREVIEW", PREVIEW_PATH); }

namespace {

// The descriptors that a run gives the filter in place of its pipes, made
// here close-on-exec and closed once the filter has started.
struct RunDescriptors {
  // The destructor closes these also when the FilterRun constructor throws halfway.
  std::vector<int> open;
  ~RunDescriptors() {
    for (int fd : open) close(fd);
  }
};

}  // namespace

FilterRun::FilterRun(const Run& run) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps this process's pipe ends out of the started program. If the filter
  // inherited the write end of its own input, it would never see that input end.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe failed");

  std::string filter = run.program.value_or(FilterPath());
  // A named program is looked up on the PATH and gets its own name as argv[0]; the filter is
  // started by its path and called rastertotarkel. The address space limit is turned from MiB into
  // bytes: 64 becomes 67108864.
  ProgramStart start = {.path = filter,
                        .args = {run.program ? filter : "rastertotarkel"},
                        .input = in[0],
                        .output = out[1],
                        .messages = err[1],
                        .closed = run.closed,
                        .search_path = run.program.has_value(),
                        .address_space = rlim_t(run.address_space_mib << 20)};
  // Given args replace the whole list. Otherwise the filter gets the arguments CUPS passes: job,
  // user, title, copies, options and, if there is one, the file.
  if (run.args) {
    start.args.insert(start.args.end(), run.args->begin(), run.args->end());
  } else {
    start.args.insert(start.args.end(), {"1", "user", "title", "1", run.options});
    if (run.file) start.args.push_back(*run.file);
  }
  // A PPD variable from the caller's environment is dropped, so the filter sees only the one that
  // the run names, or none when that is absent or empty.
  for (char** e = environ; *e; e++)
    if (strncmp(*e, "PPD=", 4) != 0) start.environment.push_back(*e);
  if (run.ppd && !run.ppd->empty()) start.environment.push_back("PPD=" + *run.ppd);

  RunDescriptors own;
  if (run.write_only_input) {
    // A pipe's write end, its read end kept open in the filter at the
    // lowest number the filter's pipes leave free, the input pipe's.
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    own.open.insert(own.open.end(), {ends[0], ends[1]});
    start.input = ends[1];
    start.placed.push_back({ends[0], in[0]});
  }
  if (run.output_file) {
    // A descriptor opened read-only makes the filter's writes fail. With an output file nothing
    // arrives on the output pipe, so Result's out stays empty.
    const int fd = open(run.output_file->c_str(), (run.output_read_only ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + *run.output_file);
    own.open.push_back(fd);
    start.output = fd;
  }
  // Descriptors 3 and 4 are CUPS's back channel and side channel. Their far ends are closed at
  // once, so the filter finds both open but with nobody at the other end.
  if (run.closed_channels) {
    int back[2], side[2];
    if (pipe2(back, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    own.open.push_back(back[0]);
    close(back[1]);
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, side) != 0) throw std::runtime_error("socketpair failed");
    own.open.push_back(side[0]);
    close(side[1]);
    start.placed.insert(start.placed.end(), {{back[0], 3}, {side[0], 4}});
  }

  // Taken before the start, so Result's seconds include the time to launch the program.
  started_ = Now();
  pid_ = StartProgram(start);
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // This process must drop its copies of the filter's ends: while it held the write ends, Pump
  // would never see the output or the messages end.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  input_ = in[1];
  output_ = out[0];
  messages_ = err[0];
  // Never block on a full pipe while the filter waits for its output to be read.
  fcntl(input_, F_SETFL, O_NONBLOCK);
  // Holds for the whole test process. A write to a filter that has quit then fails with an error
  // that Feed handles, instead of ending the tests.
  signal(SIGPIPE, SIG_IGN);
}

// A run that Wait has not collected is killed and reaped here, so a failing test leaves no process
// behind. After Wait, pid_ is -1 and only open descriptors are left to close.
FilterRun::~FilterRun() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {input_, output_, messages_})
    if (fd >= 0) close(fd);
}

// Waits up to timeout_ms, then reads at most once from each stream. A stream that ends is closed
// and set to -1; poll skips negative descriptors, and the waiting methods take -1 as the sign of
// the end.
void FilterRun::Pump(int timeout_ms) {
  struct pollfd fds[2] = {{output_, POLLIN, 0}, {messages_, POLLIN, 0}};
  if (poll(fds, 2, timeout_ms) <= 0) return;
  char buffer[65536];
  if (fds[0].revents) {
    ssize_t n = read(output_, buffer, sizeof buffer);
    if (n > 0) output_data_.append(buffer, n);
    else { close(output_); output_ = -1; }
  }
  if (fds[1].revents) {
    ssize_t n = read(messages_, buffer, sizeof buffer);
    if (n > 0) messages_data_.append(buffer, n);
    else { close(messages_); messages_ = -1; }
  }
}

// Sends the input and reads the output in one loop. Writing alone could lock up: a filter blocked
// on a full output pipe stops reading, and its input pipe then fills too.
void FilterRun::Feed(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size() && input_ >= 0) {
    struct pollfd fds[3] = {{input_, POLLOUT, 0}, {output_, POLLIN, 0}, {messages_, POLLIN, 0}};
    if (poll(fds, 3, 1000) <= 0) continue;
    // The filter has closed its input. The remaining bytes are dropped without an error, and the
    // test judges the run by what Wait returns.
    if (fds[0].revents & (POLLERR | POLLHUP)) return;
    if (fds[0].revents & POLLOUT) {
      ssize_t n = write(input_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EAGAIN) continue;
      if (n < 0) return;
      done += n;
    }
    if (fds[1].revents || fds[2].revents) Pump(0);
  }
}

// The filter sees the end of its input once this is closed. A second call does nothing, so Wait
// can call it after a test already has.
void FilterRun::CloseInput() {
  if (input_ >= 0) close(input_);
  input_ = -1;
}

// Searches everything received so far, so a line that came before the call counts too. It returns
// as soon as the prefix is there; the rest of that line may not have arrived yet.
bool FilterRun::WaitForLine(const std::string& prefix, double timeout) {
  double end = Now() + timeout;
  for (;;) {
    if (messages_data_.compare(0, prefix.size(), prefix) == 0 ||
        messages_data_.find("\n" + prefix) != std::string::npos)
      return true;
    // Checked after the search, so text that came with the last Pump is still looked at before
    // giving up.
    if (Now() > end || (output_ < 0 && messages_ < 0)) return false;
    Pump(20);
  }
}

// Count is the total number of output bytes since the start, not the number of new ones.
bool FilterRun::WaitForOutput(size_t count, double timeout) {
  double end = Now() + timeout;
  while (output_data_.size() < count) {
    if (Now() > end || (output_ < 0 && messages_ < 0)) return false;
    Pump(20);
  }
  return true;
}

void FilterRun::Signal(int sig) { kill(pid_, sig); }

// Ends the input, reads both streams to their end and then collects the exit status. The timeout
// counts from this call, not from the start of the program.
Result FilterRun::Wait(double timeout) {
  CloseInput();
  double end = Now() + timeout;
  Result result;
  int status = 0;
  struct rusage usage = {};
  for (;;) {
    // Reading comes before waiting for the exit, since a filter with more output than its pipe
    // holds cannot exit until someone reads it.
    while (output_ >= 0 || messages_ >= 0) {
      if (Now() > end) break;
      Pump(20);
    }
    // Does not block, because a program may close its streams and go on running; the deadline
    // below must still apply then. wait4 also gives the memory use.
    pid_t done = wait4(pid_, &status, WNOHANG, &usage);
    if (done == pid_) break;
    if (Now() > end) {
      kill(pid_, SIGKILL);
      wait4(pid_, &status, 0, &usage);
      // Lets a test tell this kill from a crash. The filter's own lines are inserted in front
      // below, so this one ends up last.
      result.err.push_back("HARNESS: filter killed after timeout\n");
      break;
    }
    usleep(1000);
  }
  // The process is reaped and its number may be reused, so the destructor must not signal it.
  pid_ = -1;
  result.seconds = Now() - started_;
  result.max_rss_kb = usage.ru_maxrss;
  result.out = output_data_;
  std::vector<std::string> lines = SplitLines(messages_data_);
  result.err.insert(result.err.begin(), lines.begin(), lines.end());
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

// The 30 seconds start once all input has been fed.
Result RunFilter(const Run& run) {
  FilterRun filter(run);
  filter.Feed(run.input);
  return filter.Wait(30);
}

// Returns the words to put before a command so that it runs in its own network namespace with the
// extra address on lo. An empty result means that this is not possible here, and why then says so.
std::vector<std::string> SecondAddressLauncher(const std::string& address, std::string& why) {
  const Result probe =
      RunFilter({.args = std::vector<std::string>{"--net", "ip", "link", "set", "lo", "up"}, .program = "unshare"});
  if (probe.status != 0) {
    why = "no network namespace can be made here: " + probe.Err();
    return {};
  }
  // The command's words follow the script, so sh takes the first as $0 and the rest as $@. The
  // exec puts the command in the shell's place, under the same process id.
  return {"unshare", "--net", "sh", "-c",
          "ip link set lo up && ip addr add " + address + "/32 dev lo && exec \"$0\" \"$@\""};
}

std::string PackageReleaseSuffix() {
  // The suffix is scripts/packages.sh's to give.
  const Result r = RunFilter(
      {.args = std::vector<std::string>{"-c", "source " SCRIPTS_DIR "/packages.sh && release_suffix \"$(. "
                                              "/etc/os-release && echo \"$VERSION_CODENAME\")\""},
       .program = "bash"});
  // Gives the first line without its newline, or an empty string if the script fails.
  return r.status == 0 ? r.out.substr(0, r.out.find('\n')) : "";
}

Result MakeServerBin(const std::string& dir, const std::string& backend, const std::vector<std::string>& filters) {
  std::vector<std::string> args = {SCRIPTS_DIR "/cups-serverbin.sh", dir};
  for (const std::string& filter : filters) args.insert(args.end(), {"--filter", filter});
  // An empty backend leaves the option out rather than passing an empty name.
  if (!backend.empty()) args.insert(args.end(), {"--backend", backend});
  return RunFilter({.args = args, .program = "bash"});
}

// Returns the PPD's text without the lines that name pwgtotarkel as their last word before a
// closing quote. The file itself is not changed.
std::string PdfWayPpd(const std::string& path) {
  std::istringstream ppd(ReadFile(path));
  std::string text;
  for (std::string line; std::getline(ppd, line);)
    if (line.find(" pwgtotarkel\"") == std::string::npos) text += line + "\n";
  return text;
}

Result RunCupsfilter(const std::string& dir, const std::string& ppd, const std::string& file,
                     const std::vector<std::string>& options, int copies) {
  // dir must hold a cups-files.conf. With -e, cupsfilter also runs the filters that the PPD names.
  std::vector<std::string> args = {"-e", "-c", dir + "/cups-files.conf", "-p", ppd, "-m", "printer/tarkel",
                                   "-n", std::to_string(copies)};
  for (const std::string& option : options) args.insert(args.end(), {"-o", option});
  args.push_back(file);
  return RunFilter({.args = args, .program = "cupsfilter"});
}

std::vector<std::string> TestPageLines(const Result& run) {
  const std::string said = "DEBUG: bannertotarkel: test page: ";
  std::vector<std::string> lines;
  for (const std::string& line : run.err)
    if (line.rfind(said, 0) == 0)
      lines.push_back(line.substr(said.size(), line.find_last_not_of('\n') + 1 - said.size()));
  return lines;
}

// Expects a log made with strace -xx, where every byte of a string is written as \xNN. Naming a
// file suits a log whose descriptors carry their paths, as with -y: for /a the text looked for is
// 1<\x2f\x61>.
std::vector<OutputWrite> WritesToStandardOutput(const std::string& strace_log, const std::string& file) {
  std::ifstream log(strace_log);
  std::vector<OutputWrite> writes;
  // -xx writes the file's name as \x escapes too.
  std::string descriptor = "1, ";
  if (!file.empty()) {
    descriptor = "1<";
    for (unsigned char c : file) {
      char escaped[5];
      snprintf(escaped, sizeof escaped, "\\x%02x", c);
      descriptor += escaped;
    }
    descriptor += ">, ";
  }
  // The result stands after the last " = ". stol stops at the first character that is no digit, so
  // "-1 EPIPE (Broken pipe)" gives -1.
  auto result_of = [](const std::string& line) {
    const size_t equals = line.rfind(" = ");
    return equals == std::string::npos ? 0 : std::stol(line.substr(equals + 3));
  };
  // With -f a call that another process interrupts is logged in two parts,
  // "<unfinished ...>" and, under the same process id, "<... resumed>".
  std::map<std::string, size_t> unfinished;
  for (std::string line; std::getline(log, line);) {
    const std::string pid = line.substr(0, line.find_first_not_of("0123456789"));
    if (line.find(" resumed>") != std::string::npos) {
      // Resumed parts of calls other than the writes looked for have no entry here and are
      // skipped. A process has at most one call under way, so its id is enough to find the first
      // part.
      if (auto call = unfinished.find(pid); call != unfinished.end()) {
        writes[call->second].result = result_of(line);
        unfinished.erase(call);
      }
      continue;
    }
    // The comma in descriptor keeps descriptors such as 10 and 11 from matching 1.
    size_t at = line.find("write(" + descriptor);
    if (at == std::string::npos) at = line.find("writev(" + descriptor);
    if (at == std::string::npos) continue;
    OutputWrite write = {"", 0};
    // Every quoted string of the call holds bytes written, in order.
    size_t quote = line.find('"', at);
    // quote stands on an opening quote; the inner loop takes four characters per byte and stops on
    // the closing one, from which the next search goes on. The several buffers of a writev are
    // thus joined into one string.
    for (; quote != std::string::npos; quote = line.find('"', quote + 1)) {
      size_t i = quote + 1;
      for (; i + 3 < line.size() && line.compare(i, 2, "\\x") == 0; i += 4)
        write.bytes.push_back(static_cast<char>(std::stoi(line.substr(i + 2, 2), nullptr, 16)));
      quote = i;
    }
    // writes.size() is the place that the push_back below will fill. The result stays 0 until the
    // resumed line brings it.
    if (line.find("<unfinished ...>") != std::string::npos) unfinished[pid] = writes.size();
    else write.result = result_of(line);
    writes.push_back(write);
  }
  return writes;
}

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// The size is compared first, since the subtraction would wrap around for a string shorter than
// the suffix.
bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Keeps the low eight bits of each number. Zero bytes are kept too, which a plain string literal
// would end at.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

std::string Repeat(int byte, size_t count) { return std::string(count, static_cast<char>(byte)); }

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string hex;
  // As unsigned char, bytes from 0x80 up give a digit index from 8 to 15 and not a negative one.
  // The bytes 0x1B 0x40 give "1B 40".
  for (unsigned char c : bytes) {
    if (!hex.empty()) hex += ' ';
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// WNOWAIT leaves an ended process unreaped, so its number stays taken until KillProcess or another
// wait collects it. A failing waitid, as for a process already reaped, counts as ended and leaves
// info untouched.
bool ProcessEnded(pid_t pid, siginfo_t* info) {
  siginfo_t ended = {};
  if (waitid(P_PID, id_t(pid), &ended, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  if (info) *info = ended;
  // While the process still runs, waitid succeeds but si_pid stays 0.
  return ended.si_pid == pid;
}

// Returns how long the process took to end after SIGTERM, to within the 10 ms of the polling. A
// value of seconds or more means that it was still running when the time ran out.
double StopProcess(pid_t pid, double seconds) {
  const auto start = std::chrono::steady_clock::now();
  kill(pid, SIGTERM);
  while (!ProcessEnded(pid) && std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Called even if the process has ended: it reaps it and kills what is left of its process group.
  KillProcess(pid);
  return took;
}

void KillProcess(pid_t pid) {
  // The negative number reaches the whole group if pid leads one; the second kill covers a process
  // that does not. The waitpid then blocks until the process is gone.
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace harness
