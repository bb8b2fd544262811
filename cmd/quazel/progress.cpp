/*
 * Draws a one-line status on standard error from two byte counters that other code advances.
 * Callers invoke poll as often as they like; it decides by elapsed time whether draw runs, and
 * finish, also run by the destructor, wipes the line. The mutex guards the time of the last
 * drawing and the width on screen.
 */
#include "progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace cli {
namespace {

// Work shorter than this shows no line at all; after it, the line is
// redrawn at most this often.
constexpr auto kFirstDraw = std::chrono::milliseconds(500);
constexpr auto kRedraw = std::chrono::milliseconds(200);

// Continues after a partial write and gives up silently on an error, since a lost status line must
// not stop the work.
void writeStderr(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) {
      return;
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::string formatMegabytes(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

std::string formatRatio(uint64_t uncompressed, uint64_t compressed) {
  if (compressed == 0) {
    return "-";
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.3f",
                static_cast<double>(uncompressed) / static_cast<double>(compressed));
  return text;
}

// The counters are held by reference and must outlive this object. Timing starts here, so speed is
// averaged over its whole life.
Progress::Progress(bool enabled, std::string name, const Counter& in, const Counter& out,
                   bool compressing, uint64_t inputSize)
    : enabled_(enabled),
      name_(std::move(name)),
      in_(in),
      out_(out),
      compressing_(compressing),
      inputSize_(inputSize),
      start_(Clock::now()) {}

Progress::~Progress() { finish(); }

void Progress::poll() {
  if (!enabled_) {
    return;
  }
  // Only tries the lock, so a worker thread never waits for another one's terminal output.
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    return;  // another thread is drawing
  }
  const Clock::time_point now = Clock::now();
  if (now - start_ < kFirstDraw || now - lastDraw_ < kRedraw) {
    return;
  }
  lastDraw_ = now;
  draw(now);
}

// Called with mutex_ held. The first draw comes at least 500 ms after the start, so seconds is
// never zero.
void Progress::draw(Clock::time_point now) {
  // Relaxed loads suffice for display; the two figures may be slightly out of step.
  const uint64_t in = in_.load(std::memory_order_relaxed);
  const uint64_t out = out_.load(std::memory_order_relaxed);
  const uint64_t uncompressed = compressing_ ? in : out;
  const uint64_t compressed = compressing_ ? out : in;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  char speed[32];
  std::snprintf(speed, sizeof speed, "%.1f MB/s",
                static_cast<double>(uncompressed) / 1e6 / seconds);
  std::string line = name_ + ": " + percentDone(in) + formatMegabytes(in) + " -> " +
                     formatMegabytes(out) + ", ratio " + formatRatio(uncompressed, compressed) +
                     ", " + speed;
  // Measured before padding: after a 60-column line, one of 55 gets 5 spaces and drawnWidth_
  // becomes 55.
  const size_t width = line.size();
  if (width < drawnWidth_) {
    line.append(drawnWidth_ - width, ' ');  // cover the rest of a longer line
  }
  drawnWidth_ = width;
  line.insert(line.begin(), '\r');
  writeStderr(line);
}

std::string Progress::percentDone(uint64_t in) const {
  if (inputSize_ == 0) {
    return "";
  }
  char text[16];
  // Capped so that a file growing while it is read stays at 100%. 1500 of 4000 bytes gives 37.
  const uint64_t percent = std::min<uint64_t>(in, inputSize_) * 100 / inputSize_;
  std::snprintf(text, sizeof text, "%3u%% ", static_cast<unsigned>(percent));
  return text;
}

void Progress::finish() {
  if (!enabled_) {
    return;
  }
  std::lock_guard lock(mutex_);
  if (drawnWidth_ > 0) {
    // Both end characters become carriage returns, leaving exactly drawnWidth_ spaces between them
    // and the cursor back at the first column.
    std::string blank(drawnWidth_ + 2, ' ');
    blank.front() = '\r';
    blank.back() = '\r';
    writeStderr(blank);
    // Makes a second call, such as the destructor's, do nothing.
    drawnWidth_ = 0;
  }
}

}  // namespace cli
