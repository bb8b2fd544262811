// SIGINT, SIGTERM and SIGHUP: the tool removes the temporary file it is
// writing, says which file was interrupted and dies of the signal (status
// 128+n in a shell). Signals ignored at start-up stay ignored; SIGXFSZ is
// ignored, so that exceeding a file size limit is a failing write.
//
// The handler reads two fixed buffers: the name of the file being handled
// and the path of the temporary output to remove. They are only changed
// while those signals are blocked, so the handler never sees half a path.
#ifndef QUAZEL_CMD_QUAZEL_INTERRUPT_H_
#define QUAZEL_CMD_QUAZEL_INTERRUPT_H_

#include <csignal>
#include <string>

namespace cli {

void installInterruptHandlers();

// Blocks the interrupting signals on this thread for its lifetime; one that
// arrives meanwhile is handled when the block ends. The handler itself may
// run on any thread.
class InterruptsBlocked {
 public:
  InterruptsBlocked();
  ~InterruptsBlocked();
  InterruptsBlocked(const InterruptsBlocked&) = delete;
  InterruptsBlocked& operator=(const InterruptsBlocked&) = delete;

 private:
  sigset_t previous_;
};

// The file named in the message of an interrupt ("" for none).
void setInterruptedName(const std::string& name);
// The temporary file an interrupt removes; call with interrupts blocked,
// right after creating it. clearRemoveOnInterrupt forgets it, again with
// interrupts blocked, right after it was renamed or removed.
void setRemoveOnInterrupt(const std::string& path);
void clearRemoveOnInterrupt();

}  // namespace cli

#endif  // QUAZEL_CMD_QUAZEL_INTERRUPT_H_
