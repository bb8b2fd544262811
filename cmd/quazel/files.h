// Inputs and outputs of the quazel tool.
//
// An Input reads a file or standard input and notices a regular file that
// changes size while it is read. An Output writes standard output, a device
// or fifo in place, or a regular file through a temporary file beside it
// that replaces the target only on commit; an Output that is not committed
// removes its temporary file, so a failure leaves no partial output behind.
#ifndef QUAZEL_CMD_QUAZEL_FILES_H_
#define QUAZEL_CMD_QUAZEL_FILES_H_

#include <sys/stat.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "progress.h"
#include "quazel/io.h"

namespace cli {

// "file changed size while being read"
extern const quazel::Error errSourceChanged;

// The error for a system call that failed with `errnum`: its description,
// after `context` when that is not empty ("rename x to y: Permission denied").
[[nodiscard]] quazel::Error systemError(const std::string& context, int errnum);

class Input final : public quazel::ByteSource {
 public:
  // Opens `path` for reading; "-" is standard input. With `regularOnly`, a
  // named file that is not a regular file is refused before it is opened
  // (opening a fifo would wait for a writer).
  [[nodiscard]] static quazel::Error open(const std::string& path, bool regularOnly,
                                          std::unique_ptr<Input>& out);
  ~Input() override;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  // The name messages use: the path, or "stdin".
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] bool isStdin() const { return path_ == "-"; }
  [[nodiscard]] bool isRegular() const { return S_ISREG(status_.st_mode); }
  [[nodiscard]] const struct stat& status() const { return status_; }
  // The bytes of a regular file from where reading starts (a standard input
  // may be positioned inside its file) to its end; 0 for other files.
  [[nodiscard]] uint64_t sizeLeft() const { return sizeLeft_; }
  [[nodiscard]] const Counter& bytesRead() const { return bytesRead_; }
  // Counts bytes of the file read by other means (positional reads).
  void noteRead(uint64_t n) { bytesRead_.fetch_add(n, std::memory_order_relaxed); }
  void setProgress(Progress* progress) { progress_ = progress; }

  // Reads like FdSource. At the end of a regular file, reports
  // errSourceChanged instead of EndOfStream when the bytes read differ from
  // sizeLeft() (unless the file's size was 0, as for files of /proc), or the
  // file's size changed.
  [[nodiscard]] quazel::IoResult Read(std::span<uint8_t> p) override;

 private:
  Input(std::string path, std::string name, int fd, const struct stat& status, uint64_t sizeLeft);

  const std::string path_;
  const std::string name_;
  const int fd_;
  const struct stat status_;
  const uint64_t sizeLeft_;
  quazel::FdSource source_;
  Counter bytesRead_{0};
  Progress* progress_ = nullptr;
};

// What to do with an output file that exists already.
// An existing device, fifo or socket is written into in place, but only when
// its name was given (-o), with force, or after the prompt.
struct OverwritePolicy {
  bool force = false;         // replace it
  bool mayPrompt = false;     // ask "(y/N)" on the terminal
  bool explicitName = false;  // the user named the output (-o)
};

class Output final : public quazel::ByteSink {
 public:
  // Standard output; `source` is refused when it is the same file.
  [[nodiscard]] static quazel::Error standardOutput(const Input& source,
                                                    std::unique_ptr<Output>& out);
  // The file `path`. An existing one is replaced only as `policy` allows,
  // never when it is the source itself.
  [[nodiscard]] static quazel::Error create(const std::string& path, const Input& source,
                                            const OverwritePolicy& policy,
                                            std::unique_ptr<Output>& out);
  ~Output() override;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  [[nodiscard]] quazel::IoResult Write(std::span<const uint8_t> p) override;
  [[nodiscard]] const Counter& bytesWritten() const { return bytesWritten_; }
  // The descriptor, for positional writes that bypass Write; noteWritten
  // counts what they wrote.
  [[nodiscard]] int fd() const { return fd_; }
  void noteWritten(uint64_t n) { bytesWritten_.fetch_add(n, std::memory_order_relaxed); }
  void setProgress(Progress* progress) { progress_ = progress; }
  // True for standard output, a device or a fifo: nothing to remove or rename.
  [[nodiscard]] bool writesInPlace() const { return tempPath_.empty(); }

  // Makes the output permanent. A temporary file gets the source's
  // permission bits and times and is renamed over the target. When
  // `durable` (--sync, or before the source is removed), the file is synced
  // before the rename and its directory after, so that the new file and
  // its name survive a crash; otherwise the rename does not wait for the
  // disk, as with gzip, lz4 and zstd.
  [[nodiscard]] quazel::Error commit(const Input& source, bool durable);

 private:
  Output(int fd, bool ownsFd, std::string targetPath, std::string tempPath);
  void removeTemporary();

  int fd_;
  bool ownsFd_;
  const std::string targetPath_;
  std::string tempPath_;  // empty when writing in place
  quazel::FdSink sink_;
  Counter bytesWritten_{0};
  Progress* progress_ = nullptr;
};

// The regular files in the directory `dir` and below, sorted, for -r.
// Symbolic links and other kinds of files are left out, into `skipped`
// (sorted too), and links to directories are not followed (as gzip and
// zstd do). An error reading a directory is reported as "DIR: description"
// after the files found.
[[nodiscard]] quazel::Error listRegularFilesBelow(const std::string& dir,
                                                  std::vector<std::string>& files,
                                                  std::vector<std::string>& skipped);
// True when `path` names a directory (following a symbolic link).
[[nodiscard]] bool isDirectory(const std::string& path);

// Removes the source file after a successful run (--rm).
[[nodiscard]] quazel::Error removeSource(const Input& source);

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no file the tool opens becomes one of them (and receives messages meant
// for standard error). Call first thing.
void openMissingStandardDescriptors();
// True when descriptor `fd` (0, 1 or 2) was closed when the tool started:
// reading standard input or writing standard output then fails with "Bad
// file descriptor", as it would have, instead of reading or writing
// /dev/null.
[[nodiscard]] bool standardDescriptorWasClosed(int fd);

// Records the process's file creation mask; call once at start-up.
void initFileModes();

}  // namespace cli

#endif  // QUAZEL_CMD_QUAZEL_FILES_H_
