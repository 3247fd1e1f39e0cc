#include "policy/external.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "config/processors.h"
#include "config/profiles.h"
#include "engine/core/connection.h"
#include "engine/core/general.h"
#include "engine/core/options.h"
#include "engine/http/header.h"
#include "runtime/compat.h"
#include "runtime/filebuf.h"
#include "runtime/log.h"
#include "runtime/mem.h"
#include "runtime/syscalls.h"

extern char** environ;

ExternalSection* external_section = nullptr;

namespace {

constexpr size_t OPT_ENABLED = 0;
constexpr size_t SUB_PROGRAMS = 0;
// The bit that only the authentication pass has.
constexpr int PASS_AUTH_BIT = 0x4;

// The temporary file's path is built in this many bytes; a directory too
// long to leave room for the name gives a path mkstemp refuses.
constexpr size_t TEMP_PATH_SIZE = 64;
constexpr char TEMP_NAME[] = "keXXXXXX";

// The answer headers through which an authentication program names the
// user and adds profiles.
constexpr char X_USERNAME[] = "X-username";
constexpr char X_PROFILES[] = "X-profiles";

// Pieces of input written to a program at a time, when BLOCKSIZE is not
// set yet (the tests run without the options).
constexpr size_t PIECE_DEFAULT = 65536;

size_t piece_size() {
  return BLOCKSIZE > 0 ? static_cast<size_t>(BLOCKSIZE) : PIECE_DEFAULT;
}

// One pipe, both ends close-on-exec: the child gets its end through dup2,
// and no other program the proxy runs ever inherits either.
struct Pipe {
  Descriptor read_end;
  Descriptor write_end;

  bool make() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
      return false;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return true;
  }
};

void nonblocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// A point on the monotonic clock by which a program must be done.
class Deadline {
 public:
  explicit Deadline(int seconds) : end_(now_ms() + static_cast<long long>(seconds) * 1000) {}
  // Milliseconds left, 0 once it has passed.
  int remaining_ms() const {
    const long long left = end_ - now_ms();
    return left > 0 ? static_cast<int>(std::min(left, 3600000LL)) : 0;
  }

 private:
  static long long now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
  }
  long long end_;
};

// ---------------------------------------------------------------------------
// The temporary file of input mode 1

// Removes the file when it goes out of scope.
class TempFile {
 public:
  TempFile() = default;
  ~TempFile() {
    if (made_)
      unlink(path_);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Makes the file (mode 0600, a name of its own) in the general
  // section's temporary directory and writes the input into it.
  bool make(const Filebuf* input) {
    const std::string directory =
        general_section != nullptr ? general_section->tempdir_get() : std::string("/tmp");
    snprintf(path_, sizeof path_, "%s/%s", directory.c_str(), TEMP_NAME);
    Descriptor fd(mkostemp(path_, O_CLOEXEC));
    if (!fd.open())
      return false;
    made_ = true;
    return input == nullptr || write_all(fd.get(), input->data, input->size);
  }
  const char* path() const { return path_; }

 private:
  char path_[TEMP_PATH_SIZE] = "";
  bool made_ = false;
};

// ---------------------------------------------------------------------------
// The child

// What the child needs, built before the fork: a threaded process may make
// only async-signal-safe calls between fork and exec, so nothing is
// allocated there.
struct ProgramImage {
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<char*> argv;
  std::vector<char*> envp;

  // False for a command without words.
  bool build(const char* command, const char* extra_arg, const VariableMap* variables) {
    char** words = cmdline_parse(command);
    for (char** w = words; w != nullptr && *w != nullptr; w++)
      args.emplace_back(*w);
    array_free(words);
    if (args.empty())
      return false;
    if (extra_arg != nullptr)
      args.emplace_back(extra_arg);
    if (variables != nullptr)
      environment_build(*variables);
    for (std::string& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    return true;
  }

 private:
  // Exactly the request variables, in key order. A name an environment
  // cannot carry (empty, or holding '=' or NUL) is left out; a value ends
  // at its first NUL.
  void environment_build(const VariableMap& variables) {
    for (const auto& [name, value] : variables) {
      if (name.empty() || name.find('=') != std::string::npos ||
          name.find('\0') != std::string::npos)
        continue;
      env.push_back(name + "=" + value.substr(0, value.find('\0')));
    }
  }
};

// In the child: the pipes become its standard input and output and
// /dev/null its standard error. It leads a process group of its own, so
// that a program that overstays is killed together with whatever it
// started.
[[noreturn]] void child_exec(ProgramImage& image, int in_fd, int out_fd, int err_fd) {
  setpgid(0, 0);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (dup2(in_fd, STDIN_FILENO) < 0 || dup2(out_fd, STDOUT_FILENO) < 0 ||
      dup2(err_fd, STDERR_FILENO) < 0)
    _exit(1);
  // Every descriptor of the proxy is close-on-exec; this makes sure that a
  // client's connection never reaches a program even if one is not.
  syscall(SYS_close_range, 3U, ~0U, 0U);
  // With no PATH in the new environment, execvp searches the default path.
  environ = image.envp.data();
  execvp(image.argv[0], image.argv.data());
  _exit(1);
}

void child_kill(pid_t pid) {
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
}

// Waits for the child until the deadline; past it the child and its
// process group are killed. True when it ended in time; *wstatus holds its
// wait status either way.
bool child_reap(pid_t pid, const Deadline& deadline, int* wstatus) {
  bool in_time = true;
  Descriptor pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.open()) {
    pollfd p = {pidfd.get(), POLLIN, 0};
    for (;;) {
      const int r = p_poll(&p, 1, deadline.remaining_ms());
      if (r < 0 && errno == EINTR)
        continue;
      in_time = r > 0;
      break;
    }
  } else {
    // A kernel without process descriptors: ask for the status until the
    // deadline.
    for (;;) {
      const pid_t r = waitpid(pid, wstatus, WNOHANG);
      if (r == pid)
        return true;
      if (r < 0 && errno != EINTR)
        return false;
      if (deadline.remaining_ms() == 0) {
        in_time = false;
        break;
      }
      const timespec pause = {0, 20 * 1000000};
      nanosleep(&pause, nullptr);
    }
  }
  if (!in_time)
    child_kill(pid);
  while (waitpid(pid, wstatus, 0) < 0 && errno == EINTR) {
  }
  return in_time;
}

// ---------------------------------------------------------------------------
// The exchange over the pipes

// Writing into a pipe whose reader has gone raises SIGPIPE, which the
// proxy's handler would log as an error of its own: the signal is held
// back for the write, and one that the write raised is taken before it is
// let through again.
ssize_t pipe_write(int fd, const char* data, size_t length) {
  sigset_t pipe_only, saved;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &saved);
  ssize_t n;
  do {
    n = write(fd, data, length);
  } while (n < 0 && errno == EINTR);
  const int error = errno;
  if (n < 0 && error == EPIPE) {
    const timespec zero = {0, 0};
    sigtimedwait(&pipe_only, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  errno = error;
  return n;
}

enum class Exchange {
  DONE,      // the program closed its output
  TIMEOUT,   // it did not within the limit
  OVERSIZE,  // it wrote more than the limit
};

// Feeds the input and reads the output in one loop, so that a program may
// answer before it has read all its input without either side blocking. A
// program that stops reading is still read until it closes its output.
Exchange pipes_exchange(Descriptor& in, Descriptor& out, const Filebuf* input, Filebuf* output,
                        size_t output_max, const Deadline& deadline) {
  size_t written = 0;
  std::vector<char> block(piece_size());
  for (;;) {
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {in.get(), POLLOUT, 0}};
    const nfds_t count = in.open() ? 2 : 1;
    const int wait_ms = deadline.remaining_ms();
    if (wait_ms == 0)
      return Exchange::TIMEOUT;
    const int r = p_poll(fds, count, wait_ms);
    if (r < 0 && errno == EINTR)
      continue;
    if (r < 0)
      return Exchange::DONE;
    if (r == 0)
      return Exchange::TIMEOUT;

    if (count == 2 && fds[1].revents != 0) {
      if (fds[1].revents & POLLOUT) {
        const size_t piece = std::min(piece_size(), input->size - written);
        const ssize_t n = pipe_write(in.get(), input->data + written, piece);
        if (n > 0)
          written += static_cast<size_t>(n);
        if ((n < 0 && errno != EAGAIN) || written == input->size)
          in.reset();
      } else {
        in.reset();
      }
    }

    if (fds[0].revents & POLLIN) {
      const ssize_t n = read(out.get(), block.data(), block.size());
      if (n > 0) {
        output->Add(block.data(), static_cast<size_t>(n));
        if (output->size > output_max)
          return Exchange::OVERSIZE;
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        return Exchange::DONE;
      }
    } else if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      return Exchange::DONE;
    }
  }
}

// The largest output taken from a program: the most of a body the proxy
// holds in memory for this client.
size_t output_limit(CONNECTION_T* conn) {
  const uint64_t configured =
      general_section != nullptr && conn != nullptr ? general_section->maxdbuffer_get(conn) : 0;
  return static_cast<size_t>(hold_limit(configured));
}

// ---------------------------------------------------------------------------
// The walk

bool name_is(std::string_view name, const char* wanted) {
  return name.size() == strlen(wanted) && strncasecmp(name.data(), wanted, name.size()) == 0;
}

// The program's input: the header blocks the entry asks for, then the body.
Filebuf* input_build(const CONNECTION_T* conn, const External& entry, const Filebuf* body) {
  auto* input = new Filebuf();
  const HEADER* request = conn->header;
  const HEADER* response = conn->rheader;
  if ((entry.header_blocks & External::BLOCK_REQUEST) && request != nullptr &&
      request->raw != nullptr) {
    const std::string block = external_block_clean(request->raw);
    input->Add(block.data(), block.size());
  }
  if ((entry.header_blocks & External::BLOCK_RESPONSE) && response != nullptr &&
      response->raw != nullptr) {
    const std::string block = external_block_clean(response->raw);
    input->Add(block.data(), block.size());
  }
  if (body != nullptr && body->size > 0)
    input->Add(body->data, body->size);
  return input;
}

// What an authentication program says about the connection, whatever its
// exit status.
void answer_headers_apply(CONNECTION_T* conn, const HEADER* answer, std::string* user,
                          StringList* profiles) {
  for (const HTTP_HEADER& line : answer->headers) {
    if (name_is(line.name, X_USERNAME)) {
      putlog(LOG_DEBUG, "external: external parser sent X-username: %s", line.value.c_str());
      free(conn->user);
      conn->user = xstrdup(line.value.c_str());
      *user = line.value;
    } else if (name_is(line.name, X_PROFILES)) {
      putlog(LOG_DEBUG, "external: external parser sent X-profiles: %s", line.value.c_str());
      external_profiles_add(conn->profiles, line.value);
      external_profiles_add(*profiles, line.value);
    }
  }
}

// The header a program wrote takes the place of the connection's.
void header_install(CONNECTION_T* conn, HEADER* header, bool response) {
  HEADER*& slot = response ? conn->rheader : conn->header;
  http_header_free(slot);
  slot = header;
}

void body_replace(Filebuf* body, const char* data, size_t length) {
  body->Resize(0);
  body->Add(data, length);
}

// An accepted login stays with the connection: on its later requests the
// program does not run, and its user and profiles are given back here.
void login_restore(CONNECTION_T* conn) {
  if ((conn->authflags & AUTH_EXTERNAL) == 0)
    return;
  if (!conn->external_user.empty()) {
    free(conn->user);
    conn->user = xstrdup(conn->external_user.c_str());
  }
  for (const std::string& name : conn->external_profiles)
    if (!conn->profiles.has(name))
      conn->profiles.push_back(name);
}

// Stages 7 and 1: a program answered when a response header is waiting.
int answered(const CONNECTION_T* conn) {
  return conn->rheader != nullptr ? 1 : 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// External

External::External(const Item& item) {
  const FieldVector& f = item.fields;
  enabled = f.at(ENABLED).value;
  comment = f.at(COMMENT).text;
  profiles = f.at(PROFILES).list;
  command = f.at(COMMAND).text;
  input = f.at(INPUT).value;
  passes = f.at(PASSES).value;
  kind = f.at(KIND).value;
  header_blocks = f.at(HEADER_BLOCKS).value;
}

// ---------------------------------------------------------------------------
// ExternalSection

ExternalSection::ExternalSection()
    : Section("external", RWLOCK_MODE), enabled(&globals.at(OPT_ENABLED).value) {
  processors.Add(external_reqmod, STAGE_REQMOD);
  processors.Add(external_respmod, STAGE_RESPMOD);
  processors.Add(external_auth, STAGE_AUTH);
  processors.Add(external_buffcheck, STAGE_BUFFCHECK);
}

ExternalSection::~ExternalSection() {
  processors.Remove(external_reqmod);
  processors.Remove(external_respmod);
  processors.Remove(external_auth);
  processors.Remove(external_buffcheck);
  if (external_section == this)
    external_section = nullptr;
}

void ExternalSection::update() {
  rules_rebuild(external_list, SUB_PROGRAMS);
}

// The caller holds the read lock.
bool ExternalSection::active_for(const CONNECTION_T* conn) const {
  return *enabled != 0 && (conn->bypass & BYPASS_EXTERNAL) == 0;
}

// The caller holds the read lock.
bool ExternalSection::applies(const CONNECTION_T* conn, const External& entry, int pass) const {
  if (entry.enabled == 0 || !profile_find(conn->profiles, entry.profiles) ||
      (entry.passes & pass) == 0 || entry.command.empty())
    return false;
  // An authentication program runs in the authentication pass only, and
  // only until a run of it accepted the connection.
  return !entry.is_auth() ||
         ((pass & PASS_AUTH_BIT) != 0 && (conn->authflags & AUTH_EXTERNAL) == 0);
}

int ExternalSection::check_match(CONNECTION_T* conn, int pass) const {
  SectionReadGuard guard(*this);
  if (!active_for(conn))
    return 0;
  for (const External& entry : external_list)
    if (applies(conn, entry, pass))
      return 1;
  return 0;
}

void ExternalSection::process(CONNECTION_T* conn, Filebuf* body, int pass) const {
  SectionReadGuard guard(*this);
  if (!active_for(conn))
    return;
  for (const External& entry : external_list) {
    if (!applies(conn, entry, pass))
      continue;
    // An authentication program's run, whatever its outcome, ends the
    // walk; one that could not run is passed over like any other entry.
    if (run(conn, entry, body) && entry.is_auth())
      return;
  }
}

// The caller holds the read lock.
bool ExternalSection::run(CONNECTION_T* conn, const External& entry, Filebuf* body) const {
  int status = 0;
  std::unique_ptr<Filebuf> input(input_build(conn, entry, body));
  std::unique_ptr<Filebuf> output(
      external_exec(conn, entry.command.c_str(), input.get(), entry.input, &status));
  input.reset();
  if (output == nullptr)
    return false;

  const std::string_view text(output->data != nullptr ? output->data : "", output->size);
  ExternalOutput parsed = external_output_parse(text);
  if (parsed.header == nullptr)
    putlog(LOG_EXTERNAL, "error: external parser sent null or invalid %s headers",
           parsed.response ? "response" : "request");

  // Only an authentication program speaks for the connection: a parser
  // echoing what a client sent must not let the client name itself.
  std::string user;
  StringList profiles;
  if (parsed.header != nullptr && entry.is_auth())
    answer_headers_apply(conn, parsed.header, &user, &profiles);

  if (status != 0) {
    http_header_free(parsed.header);
  } else {
    if (parsed.header != nullptr)
      header_install(conn, parsed.header, parsed.response);
    if (body != nullptr && text.size() > parsed.block_length)
      body_replace(body, text.data() + parsed.block_length, text.size() - parsed.block_length);
  }
  putlog(LOG_EXTERNAL, "parsed with %s", entry.command.c_str());

  if (entry.is_auth() && status != 0) {
    conn->authflags |= AUTH_EXTERNAL;
    conn->external_user = user;
    conn->external_profiles = profiles;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The processors

int external_auth(CONNECTION_T* conn, Filebuf* body) {
  login_restore(conn);
  if (external_section != nullptr)
    external_section->process(conn, body, EXTERNAL_PASS_AUTH);
  return answered(conn);
}

int external_reqmod(CONNECTION_T* conn, Filebuf* body) {
  if (external_section != nullptr)
    external_section->process(conn, body, EXTERNAL_PASS_REQUEST);
  return answered(conn);
}

int external_respmod(CONNECTION_T* conn, Filebuf* body) {
  if (external_section != nullptr)
    external_section->process(conn, body, EXTERNAL_PASS_RESPONSE);
  return 1;
}

int external_buffcheck(CONNECTION_T* conn, Filebuf* /*unused*/) {
  return external_section != nullptr ? external_section->check_match(conn, EXTERNAL_PASS_RESPONSE)
                                     : 0;
}

// ---------------------------------------------------------------------------
// Running one program

Filebuf* external_exec(CONNECTION_T* conn, const char* command, Filebuf* input, int mode,
                       int* status) {
  return external_exec(conn, command, input, mode, status, EXTERNAL_RUN_LIMIT,
                       output_limit(conn));
}

Filebuf* external_exec(CONNECTION_T* conn, const char* command, Filebuf* input, int mode,
                       int* status, int limit_s, size_t output_max) {
  putlog(LOG_DEBUG, "executing %s", command);
  Pipe to_child, from_child;
  Descriptor devnull(open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!to_child.make() || !from_child.make() || !devnull.open())
    return nullptr;

  TempFile file;
  if (mode == External::INPUT_FILE && !file.make(input))
    return nullptr;
  ProgramImage image;
  if (!image.build(command, mode == External::INPUT_FILE ? file.path() : nullptr,
                   conn != nullptr ? &conn->variables : nullptr))
    return nullptr;

  const pid_t pid = fork();
  if (pid == 0)
    child_exec(image, to_child.read_end.get(), from_child.write_end.get(), devnull.get());
  if (pid < 0)
    return nullptr;
  // Set from both sides, so that a kill never misses the group.
  setpgid(pid, pid);
  to_child.read_end.reset();
  from_child.write_end.reset();
  devnull.reset();

  const bool feeds = mode == External::INPUT_STDIN && input != nullptr && input->size > 0;
  if (!feeds)
    to_child.write_end.reset();
  else
    nonblocking(to_child.write_end.get());
  nonblocking(from_child.read_end.get());

  const Deadline deadline(limit_s);
  auto* output = new Filebuf();
  const Exchange end = pipes_exchange(to_child.write_end, from_child.read_end, input, output,
                                      output_max, deadline);
  from_child.read_end.reset();
  to_child.write_end.reset();
  if (end != Exchange::DONE)
    child_kill(pid);
  int wstatus = 0;
  const bool in_time = child_reap(pid, deadline, &wstatus) && end != Exchange::TIMEOUT;

  const char* failure = nullptr;
  if (end == Exchange::OVERSIZE)
    failure = "wrote too much";
  else if (!in_time)
    failure = "did not finish in time";
  else if (WIFSIGNALED(wstatus))
    failure = "ended by a signal";
  if (failure != nullptr) {
    putlog(LOG_EXTERNAL, "error: external parser %s: %s", failure, command);
    delete output;
    return nullptr;
  }
  if (status != nullptr)
    *status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 1;
  return output;
}

// ---------------------------------------------------------------------------
// The texts

ExternalOutput external_output_parse(std::string_view output) {
  ExternalOutput result;
  result.block_length =
      static_cast<size_t>(header_length(output.data(), static_cast<unsigned>(
                                                           std::min<size_t>(output.size(),
                                                                            UINT32_MAX))));
  const std::string_view block = output.substr(0, result.block_length);
  // Nothing at all is no response: it is parsed, and refused, as a request.
  result.response = !block.empty() && header_type(block.data(), static_cast<unsigned>(
                                                                    block.size())) ==
                                          HEADER_TYPE_RESPONSE;
  result.header = block.empty()                ? nullptr
                  : result.response            ? http_header_parse_response(block)
                                               : http_header_parse_request(block);
  return result;
}

std::string external_block_clean(std::string_view block) {
  std::string kept;
  kept.reserve(block.size());
  size_t pos = 0;
  while (pos < block.size()) {
    size_t end = block.find('\n', pos);
    end = end == std::string_view::npos ? block.size() : end + 1;
    const std::string_view line = block.substr(pos, end - pos);
    // The start line is never a header line, whatever it holds.
    const bool start_line = pos == 0;
    pos = end;
    const size_t colon = line.find(':');
    if (!start_line && colon != std::string_view::npos &&
        (name_is(line.substr(0, colon), X_USERNAME) || name_is(line.substr(0, colon), X_PROFILES)))
      continue;
    kept.append(line);
  }
  return kept;
}

void external_profiles_add(StringList& profiles, const std::string& value) {
  size_t pos = 0;
  for (;;) {
    const size_t comma = value.find(',', pos);
    const std::string piece = value.substr(pos, comma == std::string::npos ? std::string::npos
                                                                           : comma - pos);
    if (!profiles.has(piece))
      profiles.push_back(piece);
    if (comma == std::string::npos)
      return;
    pos = comma + 1;
  }
}
