#include "interrupt.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace cli {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Room for any path the system accepts, and a terminating zero.
constexpr size_t kPathRoom = 4096 + 1;

char removePath[kPathRoom];
// Atomic, not just volatile: the handler may run on another thread.
std::atomic<bool> haveRemovePath{false};
static_assert(std::atomic<bool>::is_always_lock_free);
char interruptedName[kPathRoom];

void writeAll(const char* text, size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(STDERR_FILENO, text, len);
    if (n <= 0) {
      return;
    }
    text += n;
    len -= static_cast<size_t>(n);
  }
}

void writeText(const char* text) { writeAll(text, std::strlen(text)); }

// Only async-signal-safe calls: unlink, write, sigaction, sigprocmask, raise.
extern "C" void onInterrupt(int sig) {
  if (haveRemovePath) {
    ::unlink(removePath);
  }
  writeText("\nquazel: ");
  if (interruptedName[0] != '\0') {
    writeText(interruptedName);
    writeText(": ");
  }
  writeText("interrupted\n");
  // Die of the signal itself, so that a shell sees status 128+n and stops a
  // loop over many files rather than going on with the next.
  struct sigaction dflt {};
  dflt.sa_handler = SIG_DFL;
  sigemptyset(&dflt.sa_mask);
  sigaction(sig, &dflt, nullptr);
  sigset_t self;
  sigemptyset(&self);
  sigaddset(&self, sig);
  ::raise(sig);
  sigprocmask(SIG_UNBLOCK, &self, nullptr);  // the raised signal arrives here
  ::_exit(128 + sig);                        // not reached
}

void copyBounded(char* dst, const std::string& src) {
  const size_t n = std::min(src.size(), kPathRoom - 1);
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

sigset_t interruptSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kSignals) {
    sigaddset(&set, s);
  }
  return set;
}

}  // namespace

void installInterruptHandlers() {
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  action.sa_mask = interruptSet();
  for (int s : kSignals) {
    struct sigaction old {};
    // A signal ignored at start-up (nohup, a background job of a
    // non-interactive shell) stays ignored.
    if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
      continue;
    }
    sigaction(s, &action, nullptr);
  }
  // Beyond a file size limit (ulimit -f) a write fails with EFBIG instead of
  // killing the process, and the usual error path removes the temporary file.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, nullptr);
}

InterruptsBlocked::InterruptsBlocked() {
  const sigset_t set = interruptSet();
  pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

InterruptsBlocked::~InterruptsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

void setInterruptedName(const std::string& name) {
  InterruptsBlocked blocked;
  copyBounded(interruptedName, name);
}

void setRemoveOnInterrupt(const std::string& path) {
  haveRemovePath = false;
  copyBounded(removePath, path);
  haveRemovePath = true;
}

void clearRemoveOnInterrupt() { haveRemovePath = false; }

}  // namespace cli
