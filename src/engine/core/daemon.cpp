#include "engine/core/daemon.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <memory>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/core/options.h"
#include "runtime/strings.h"
#include "runtime/syscalls.h"

namespace {

// The daemon's end of the start-status channel; -1 in the foreground and
// once the status has been reported.
int ready_fd = -1;

[[noreturn]] void fail(const char* message) {
  fputs(message, stderr);
  exit(1);
}

[[noreturn]] void fail_call(const char* call) {
  perror(call);
  exit(1);
}

struct FileClose {
  void operator()(FILE* f) const { fclose(f); }
};

// The process id that a PID file names, or 0 when the file cannot be read
// or holds no usable number. Numbers below 1 are unusable: kill() would take
// them for a process group or for every process.
pid_t pid_read(const char* path) {
  std::unique_ptr<FILE, FileClose> file(s_fopen(path, "r"));
  if (!file)
    return 0;
  char text[32] = {};
  size_t n = fread(text, 1, sizeof text - 1, file.get());
  text[n] = '\0';
  char* end;
  long pid = strtol(text, &end, 10);
  if (end == text || pid < 1 || pid > INT_MAX)
    return 0;
  return static_cast<pid_t>(pid);
}

// Keeps the name of the group or user the proxy runs as, or its number when
// it has no name.
void name_record(char* out, size_t size, const char* name, unsigned id) {
  if (name != nullptr)
    s_strncpy(out, name, size);
  else
    snprintf(out, size, "%d", static_cast<int>(id));
}

void group_record(gid_t gid) {
  struct group* entry = getgrgid(gid);
  name_record(group, sizeof group, entry != nullptr ? entry->gr_name : nullptr, gid);
}

void user_record(uid_t uid) {
  struct passwd* entry = getpwuid(uid);
  name_record(username, sizeof username, entry != nullptr ? entry->pw_name : nullptr, uid);
}

struct passwd* user_lookup() {
  struct passwd* entry = getpwnam(username);
  if (entry == nullptr)
    fail("getpwnam: unknown user\n");
  return entry;
}

// A user given without a group runs with the user's own groups, as a login
// would: keeping the launcher's supplementary groups would leave a proxy
// started by root in root's groups after it has dropped root.
void user_groups_take() {
  struct passwd* user = user_lookup();
  uid_t uid = user->pw_uid;
  gid_t gid = user->pw_gid;
  group_record(gid);
  // Already that user: the groups are that user's own, and an unprivileged
  // process could not change them anyway.
  if (geteuid() == uid)
    return;
  if (initgroups(username, gid) != 0)
    fail_call("initgroups");
  if (setgid(gid) != 0)
    fail_call("setgid");
}

// 0, 1 and 2 stay open on /dev/null, so that nothing opened later takes
// their numbers and receives stray output meant for a terminal. They are
// the one exception to close-on-exec: a program started later expects them.
void standard_descriptors_to_null() {
  for (int fd = 0; fd < 3; fd++)
    close(fd);
  if (open("/dev/null", O_RDWR) != 0)
    return;
  dup2(0, 1);
  dup2(0, 2);
}

// The launcher's side of the start: its exit status tells whoever started
// the proxy whether it came up. An end of the channel without a report
// means the daemon died on the way.
[[noreturn]] void launcher_wait(int fd) {
  unsigned char status = 1;
  ssize_t n;
  do
    n = read(fd, &status, 1);
  while (n < 0 && errno == EINTR);
  exit(n == 1 && status == 0 ? 0 : 1);
}

}  // namespace

int pid_check(const char* path) {
  pid_t running = pid_read(path);
  // SIGCHLD as the probe: its default action is to be ignored, so even a
  // process that is not ours comes to no harm. Our own id in the file is a
  // leftover from before a reboot, not another instance.
  if (running > 0 && running != getpid() && kill(running, SIGCHLD) == 0)
    return running;
  unlink(path);
  int fd = s_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0)
    return 1;
  char line[24];
  int len = snprintf(line, sizeof line, "%u\n", static_cast<unsigned>(getpid()));
  bool written = write(fd, line, static_cast<size_t>(len)) == len;
  close(fd);
  return written ? 0 : 1;
}

void fix_gid() {
  if (group[0] == '\0') {
    if (username[0] != '\0')
      user_groups_take();
    else
      group_record(getgid());
    return;
  }
  struct group* entry = getgrnam(group);
  if (entry == nullptr)
    fail("getgrnam: unknown group\n");
  gid_t gid = entry->gr_gid;
  if (setgroups(1, &gid) != 0)
    fail_call("setgroups");
  if (setgid(gid) != 0)
    fail_call("setgid");
}

void fix_uid() {
  if (username[0] == '\0') {
    user_record(getuid());
    return;
  }
  if (setuid(user_lookup()->pw_uid) != 0)
    fail_call("setuid");
}

void start_foreground() {
  fix_gid();
  fix_uid();
  umask(027);
}

void start_daemon() {
  int channel[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0)
    fail_call("socketpair");
  fflush(nullptr);  // nothing buffered may be written twice after the fork
  pid_t child = fork();
  if (child < 0)
    fail("failed to fork daemon: first fork failed\n");
  if (child > 0) {
    close(channel[1]);
    launcher_wait(channel[0]);
  }
  close(channel[0]);
  ready_fd = channel[1];

  if (chdir("/") != 0)
    fail_call("chdir");
  setsid();
  umask(0);
  standard_descriptors_to_null();

  // The session leader exits, so the daemon can never regain a terminal.
  child = fork();
  if (child < 0)
    fail("failed to fork daemon: second fork failed\n");
  if (child > 0)
    _exit(0);

  // Group and user first, so that the PID file is written with their rights.
  umask(022);
  fix_gid();
  fix_uid();
  if (pidfile[0] != '\0' && pid_check(pidfile) != 0)
    exit(1);
  umask(027);
}

void daemon_ready(int status) {
  if (ready_fd < 0)
    return;
  unsigned char report = status == 0 ? 0 : 1;
  // A launcher that has gone away must not cost the daemon a SIGPIPE: the
  // channel is a socket pair for MSG_NOSIGNAL.
  ssize_t n;
  do
    n = send(ready_fd, &report, 1, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  close(ready_fd);
  ready_fd = -1;
}
