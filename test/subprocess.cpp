#include "subprocess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

#include "harness/format.h"
#include "test_util.h"

extern char** environ;

namespace quazel_test {
namespace {

quazel::Error errnoError(const char* op, int err) {
  return harness::Errorf("%s: %s", op, errnoText(err));
}

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A close-on-exec pipe whose ends are above the standard descriptors, so
// that duplicating them onto 0 and 1 in the child always clears the flag.
bool makePipe(Fd& readEnd, Fd& writeEnd, quazel::Error& err) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    err = errnoError("pipe", errno);
    return false;
  }
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  for (Fd* end : {&readEnd, &writeEnd}) {
    if (end->get() <= STDERR_FILENO) {
      int moved = fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
      if (moved < 0) {
        err = errnoError("pipe", errno);
        return false;
      }
      end->reset(moved);
    }
  }
  return true;
}

bool setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Blocks SIGPIPE in the calling thread for its lifetime, so that writing to
// a child that has stopped reading fails with EPIPE instead of ending this
// process. A SIGPIPE raised meanwhile is discarded before the old mask
// returns.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&sigpipe_);
    sigaddset(&sigpipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &sigpipe_, &old_);
    wasBlocked_ = sigismember(&old_, SIGPIPE) == 1;
  }
  ~SigpipeBlocked() {
    if (wasBlocked_) {
      return;  // the caller's own choice; leave its pending signals alone
    }
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      const timespec noWait{};
      while (sigtimedwait(&sigpipe_, nullptr, &noWait) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

 private:
  sigset_t sigpipe_;
  sigset_t old_;
  bool wasBlocked_ = false;
};

// Starts the child with `in` as its standard input and `out` as its
// standard output. Returns its pid, or -1 with `err` set.
pid_t spawnChild(const std::string& path, const std::vector<std::string>& args, const Fd& in,
                 const Fd& out, quazel::Error& err) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  // The child starts with no blocked signals and default SIGPIPE handling,
  // whatever this thread has set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t sigpipe;
  sigemptyset(&sigpipe);
  sigaddset(&sigpipe, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &sigpipe);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    err = harness::Errorf("start %s: %s", path, errnoText(rc));
    return -1;
  }
  return pid;
}

// Writes `input` to `toChild` and reads `fromChild` into `output` until
// both are done, whichever is ready first. Closes both.
quazel::Error exchange(Fd& toChild, Fd& fromChild, std::span<const uint8_t> input,
                       std::vector<uint8_t>& output) {
  if (!setNonBlocking(toChild.get()) || !setNonBlocking(fromChild.get())) {
    return errnoError("fcntl", errno);
  }
  // Large enough to keep the pipes busy, small enough not to hold up the
  // other direction for long.
  constexpr size_t chunk = 1 << 16;
  size_t written = 0;
  if (input.empty()) {
    toChild.reset();
  }
  uint8_t buf[chunk];
  while (toChild.open() || fromChild.open()) {
    pollfd fds[2];
    nfds_t n = 0;
    if (toChild.open()) {
      fds[n++] = {toChild.get(), POLLOUT, 0};
    }
    if (fromChild.open()) {
      fds[n++] = {fromChild.get(), POLLIN, 0};
    }
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errnoError("poll", errno);
    }
    for (nfds_t k = 0; k < n; k++) {
      if (fds[k].revents == 0) {
        continue;
      }
      if (fds[k].fd == toChild.get()) {
        size_t len = std::min(chunk, input.size() - written);
        ssize_t w = write(toChild.get(), input.data() + written, len);
        if (w >= 0) {
          written += static_cast<size_t>(w);
          if (written == input.size()) {
            toChild.reset();  // end of input for the child
          }
        } else if (errno == EPIPE) {
          toChild.reset();  // the child stopped reading; its status tells
        } else if (errno != EAGAIN && errno != EINTR) {
          return errnoError("write", errno);
        }
      } else {
        ssize_t r = read(fromChild.get(), buf, sizeof buf);
        if (r > 0) {
          output.insert(output.end(), buf, buf + r);
        } else if (r == 0) {
          fromChild.reset();
        } else if (errno != EAGAIN && errno != EINTR) {
          return errnoError("read", errno);
        }
      }
    }
  }
  return {};
}

// Waits for the child and describes how it ended: absent for status 0.
quazel::Error waitChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return errnoError("wait", errno);
    }
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) {
      return {};
    }
    return harness::Errorf("exit status %d", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    const char* name = strsignal(WTERMSIG(status));
    std::string text = name ? lowerFirst(name) : harness::Format("%d", WTERMSIG(status));
    return harness::Errorf("signal: %s%s", text, WCOREDUMP(status) ? " (core dumped)" : "");
  }
  return harness::Errorf("ended with wait status %d", status);
}

}  // namespace

ProcessResult runProcess(const std::string& path, const std::vector<std::string>& args,
                         std::span<const uint8_t> input) {
  ProcessResult result;
  Fd childIn, toChild, fromChild, childOut;
  if (!makePipe(childIn, toChild, result.err) || !makePipe(fromChild, childOut, result.err)) {
    return result;
  }
  SigpipeBlocked sigpipeBlocked;
  pid_t pid = spawnChild(path, args, childIn, childOut, result.err);
  childIn.reset();
  childOut.reset();
  if (pid < 0) {
    return result;
  }
  quazel::Error ioErr = exchange(toChild, fromChild, input, result.output);
  // Closing our ends first lets a child still writing or reading finish.
  toChild.reset();
  fromChild.reset();
  result.err = waitChild(pid);
  if (!result.err) {
    result.err = ioErr;
  }
  return result;
}

}  // namespace quazel_test
