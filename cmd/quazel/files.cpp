/*
 * Opens, reads, writes and finishes files on raw POSIX descriptors. Input::open records the file's
 * status and remaining size, which Input::Read later compares with what arrived; Output::commit
 * copies attributes from that status. Output::create registers its temporary name for removal on
 * interrupt, and commit or the destructor withdraws it; while tempPath_ is not empty, the file is
 * not yet committed. openMissingStandardDescriptors and initFileModes fill process-wide state that
 * the opening functions and copyAttributes read, so they have to run before files are opened.
 */
#include "files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "interrupt.h"

namespace cli {

const quazel::Error errSourceChanged = quazel::Error::New("file changed size while being read");

namespace {

mode_t creationMask = 022;

// Temporary names add 8 characters to the target's; keep them within the
// usual limit of 255 bytes per name.
constexpr size_t kMaxTempBaseLen = 200;

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

quazel::Error sameFileError(const std::string& output) {
  return quazel::Error::New(output + ": input and output are the same file");
}

// Splits "dir/name" into "dir/" (or "" for the working directory) and "name".
std::pair<std::string, std::string> splitPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return {"", path};
  }
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

std::string directoryOf(const std::string& path) {
  std::string dir = splitPath(path).first;
  return dir.empty() ? "." : dir;
}

// Reads one line from the terminal on standard input.
std::string readAnswer() {
  std::string line;
  char c = 0;
  // Read byte by byte so that input after the newline stays unread. End of file or an error ends
  // the line early, and an empty answer counts as no.
  while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
    line.push_back(c);
  }
  return line;
}

bool askOverwrite(const std::string& path) {
  std::fprintf(stderr, "quazel: %s already exists; overwrite (y/N)? ", path.c_str());
  std::fflush(stderr);
  const std::string answer = readAnswer();
  return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

quazel::Error checkOverwrite(const std::string& path, const OverwritePolicy& policy) {
  if (policy.force) {
    return {};
  }
  if (policy.mayPrompt && askOverwrite(path)) {
    return {};
  }
  return quazel::Error::New(policy.mayPrompt ? "not overwritten"
                                             : "already exists (use -f to overwrite)");
}

quazel::Error syncDirectoryOf(const std::string& path) {
  const std::string dir = directoryOf(path);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return systemError("open " + dir, errno);
  }
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  return rc == 0 ? quazel::Error() : systemError("fsync " + dir, err);
}

// The source's owner (when allowed), permission bits and times; new files
// from standard input get the usual 0666 less the creation mask.
void copyAttributes(int fd, const Input& source) {
  // mkostemp creates files with mode 0600, so the usual mode has to be set explicitly: with a mask
  // of 022, 0666 becomes 0644.
  if (!source.isRegular()) {
    (void)::fchmod(fd, 0666 & ~creationMask);
    return;
  }
  const struct stat& st = source.status();
  // Fails for ordinary users unless the owner is already theirs; that is fine.
  (void)::fchown(fd, st.st_uid, st.st_gid);
  (void)::fchmod(fd, st.st_mode & 0777);
  // Set after the data has been written, as a later write would move the modification time again.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::futimens(fd, times);
}

}  // namespace

quazel::Error systemError(const std::string& context, int errnum) {
  const std::string description = std::strerror(errnum);
  return quazel::Error::New(context.empty() ? description : context + ": " + description);
}

namespace {
bool closedAtStart[3] = {false, false, false};
}  // namespace

bool standardDescriptorWasClosed(int fd) {
  return fd >= STDIN_FILENO && fd <= STDERR_FILENO && closedAtStart[fd];
}

void openMissingStandardDescriptors() {
  // Ascending order matters: with 0 and 2 closed, the first open yields 0 and the next yields 2.
  // Starting at 2 would get 0 instead.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      closedAtStart[fd] = true;
      // open takes the lowest free descriptor: this one.
      const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
      if (opened != fd && opened >= 0) {
        ::close(opened);
      }
    }
  }
}

void initFileModes() {
  // The mask can only be read by setting it, so it is zero for a moment; a file created by another
  // thread in between would get unmasked permissions.
  creationMask = ::umask(0);
  ::umask(creationMask);
}

// ---------------------------------------------------------------------------
// Input

Input::Input(std::string path, std::string name, int fd, const struct stat& status,
             uint64_t sizeLeft)
    : path_(std::move(path)),
      name_(std::move(name)),
      fd_(fd),
      status_(status),
      sizeLeft_(sizeLeft),
      source_(fd) {}

Input::~Input() {
  if (!isStdin()) {
    ::close(fd_);
  }
}

namespace {
const quazel::Error errNotRegular = quazel::Error::New("not a regular file (use -c, -o or -f)");
}  // namespace

quazel::Error Input::open(const std::string& path, bool regularOnly, std::unique_ptr<Input>& out) {
  const bool isStdin = path == "-";
  if (isStdin && standardDescriptorWasClosed(STDIN_FILENO)) {
    return systemError("", EBADF);
  }
  struct stat before {};
  // Directories pass this check so that they get EISDIR below, and a failing stat is left for open
  // to report.
  if (regularOnly && !isStdin && ::stat(path.c_str(), &before) == 0 && !S_ISREG(before.st_mode) &&
      !S_ISDIR(before.st_mode)) {
    return errNotRegular;
  }
  const int fd = isStdin ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return systemError("", errno);
  }
  struct stat st {};
  // The checks from here on use the opened descriptor, because the path may have come to name
  // another file since the stat.
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    if (!isStdin) {
      ::close(fd);
    }
    return systemError("", err);
  }
  if (S_ISDIR(st.st_mode)) {
    if (!isStdin) {
      ::close(fd);
    }
    return systemError("", EISDIR);
  }
  if (regularOnly && !isStdin && !S_ISREG(st.st_mode)) {
    ::close(fd);  // replaced since the check
    return errNotRegular;
  }
  uint64_t sizeLeft = 0;
  if (S_ISREG(st.st_mode)) {
    // A standard input may have been read from before the tool started.
    const off_t start = isStdin ? ::lseek(fd, 0, SEEK_CUR) : 0;
    const auto size = static_cast<uint64_t>(st.st_size);
    // A failed lseek gives -1 and counts as offset 0. For a 1000-byte file positioned at 300, 700
    // bytes are left; positioned at 1200, the comparison below gives 0 instead of wrapping.
    const uint64_t from = start > 0 ? static_cast<uint64_t>(start) : 0;
    sizeLeft = size > from ? size - from : 0;
  }
  out.reset(new Input(path, isStdin ? "stdin" : path, fd, st, sizeLeft));
  return {};
}

quazel::IoResult Input::Read(std::span<uint8_t> p) {
  quazel::IoResult res = source_.Read(p);
  bytesRead_.fetch_add(res.n, std::memory_order_relaxed);
  if (progress_ != nullptr) {
    progress_->poll();
  }
  if (res.err == quazel::EndOfStream && isRegular()) {
    // Files of /proc and /sys report a size of 0 whatever they hold; only
    // the size staying 0 can be checked for them.
    struct stat now {};
    // Example: 700 bytes left at opening but 650 counted at the end is reported as a change, even
    // if the file is back at its old size by then. The count includes noteRead bytes, so
    // positional reads mixed with Read add up here.
    const bool countDiffers = status_.st_size != 0 && bytesRead_.load() != sizeLeft_;
    if (countDiffers || ::fstat(fd_, &now) != 0 || now.st_size != status_.st_size) {
      res.err = errSourceChanged;
    }
  }
  return res;
}

// ---------------------------------------------------------------------------
// Output

Output::Output(int fd, bool ownsFd, std::string targetPath, std::string tempPath)
    : fd_(fd),
      ownsFd_(ownsFd),
      targetPath_(std::move(targetPath)),
      tempPath_(std::move(tempPath)),
      sink_(fd) {}

Output::~Output() {
  removeTemporary();
  if (ownsFd_ && fd_ >= 0) {
    ::close(fd_);
  }
}

quazel::Error Output::standardOutput(const Input& source, std::unique_ptr<Output>& out) {
  if (standardDescriptorWasClosed(STDOUT_FILENO)) {
    return systemError("stdout", EBADF);
  }
  struct stat st {};
  if (source.isRegular() && ::fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode) &&
      sameFile(st, source.status())) {
    return sameFileError("stdout");
  }
  out.reset(new Output(STDOUT_FILENO, false, "", ""));
  return {};
}

quazel::Error Output::create(const std::string& path, const Input& source,
                             const OverwritePolicy& policy, std::unique_ptr<Output>& out) {
  const auto [dir, base] = splitPath(path);
  if (base.empty()) {
    return systemError(path, EISDIR);
  }
  struct stat linkSt {};
  // lstat sees the link and stat its target, so a dangling link counts as existing but not as
  // resolving: it goes through the overwrite check and is then replaced by the rename.
  const bool exists = ::lstat(path.c_str(), &linkSt) == 0;
  struct stat st {};
  const bool resolves = exists && ::stat(path.c_str(), &st) == 0;
  if (resolves && S_ISDIR(st.st_mode)) {
    return systemError(path, EISDIR);
  }
  if (resolves && source.isRegular() && sameFile(st, source.status())) {
    return sameFileError(path);
  }
  if (resolves && !S_ISREG(st.st_mode)) {
    // A device, fifo or socket is written in place: there is nothing to
    // replace, and a rename would put a file where the device was. Only
    // when asked for, though: one found at a name the tool made up may
    // have been planted there to receive the data.
    if (!policy.explicitName) {
      if (quazel::Error err = checkOverwrite(path, policy)) {
        return quazel::Error::New(path + ": " + std::string(err.message()));
      }
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      return systemError(path, errno);
    }
    out.reset(new Output(fd, true, path, ""));
    return {};
  }
  if (exists) {
    if (quazel::Error err = checkOverwrite(path, policy)) {
      return quazel::Error::New(path + ": " + std::string(err.message()));
    }
  }
  // Placed in the target's directory, since rename cannot cross file systems. For "out/a.txt" the
  // template is "out/.a.txt.XXXXXX"; the longest name is 208 bytes.
  std::string temp = dir + "." + base.substr(0, kMaxTempBaseLen) + ".XXXXXX";
  // mkostemp writes the chosen name into its argument, so it needs a writable, NUL-terminated
  // buffer.
  std::vector<char> templ(temp.begin(), temp.end());
  templ.push_back('\0');
  int fd = -1;
  {
    // Until it is registered, an interrupt must not find the file created.
    InterruptsBlocked blocked;
    fd = ::mkostemp(templ.data(), O_CLOEXEC);
    if (fd >= 0) {
      temp.assign(templ.data());
      setRemoveOnInterrupt(temp);
    }
  }
  if (fd < 0) {
    return systemError(path + ": cannot create a temporary file", errno);
  }
  out.reset(new Output(fd, true, path, temp));
  return {};
}

quazel::IoResult Output::Write(std::span<const uint8_t> p) {
  quazel::IoResult res = sink_.Write(p);
  bytesWritten_.fetch_add(res.n, std::memory_order_relaxed);
  if (progress_ != nullptr) {
    progress_->poll();
  }
  return res;
}

quazel::Error Output::commit(const Input& source, bool durable) {
  if (writesInPlace()) {
    // Standard output is left open; a device or fifo is closed here so that an error from close
    // reaches the caller.
    if (ownsFd_) {
      const int rc = ::close(fd_);
      // Keeps the destructor from closing the same number again, when it could belong to another
      // file.
      fd_ = -1;
      if (rc != 0) {
        return systemError("close " + targetPath_, errno);
      }
    }
    return {};
  }
  // Works through the descriptor, so it has to come before close; being ahead of fsync, the
  // attributes are synced too.
  copyAttributes(fd_, source);
  if (durable && ::fsync(fd_) != 0) {
    return systemError("fsync " + tempPath_, errno);
  }
  const int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) {
    return systemError("close " + tempPath_, errno);
  }
  {
    // Rename and deregistration form one step for interrupts: in between, the registered name
    // would no longer exist. If rename fails, tempPath_ stays set and the destructor removes the
    // file.
    InterruptsBlocked blocked;
    if (::rename(tempPath_.c_str(), targetPath_.c_str()) != 0) {
      return systemError("rename " + tempPath_ + " to " + targetPath_, errno);
    }
    clearRemoveOnInterrupt();
    tempPath_.clear();
  }
  // An error here comes after the rename, so the target has been replaced even though the commit
  // reports failure.
  return durable ? syncDirectoryOf(targetPath_) : quazel::Error();
}

void Output::removeTemporary() {
  if (tempPath_.empty()) {
    return;
  }
  InterruptsBlocked blocked;
  ::unlink(tempPath_.c_str());
  clearRemoveOnInterrupt();
  tempPath_.clear();
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

quazel::Error listRegularFilesBelow(const std::string& dir, std::vector<std::string>& files,
                                    std::vector<std::string>& skipped) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
  quazel::Error err;
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code statusErr;
    // Does not follow links, so a link to a regular file lands in skipped. A failed status query
    // gives a type that is neither regular nor directory and lands there too.
    const fs::file_type type = it->symlink_status(statusErr).type();
    if (type == fs::file_type::regular) {
      files.push_back(it->path().string());
    } else if (type != fs::file_type::directory) {
      skipped.push_back(it->path().string());
    }
  }
  if (ec) {
    // A failed increment(ec) leaves the end iterator, which cannot be dereferenced; dir is named
    // then.
    const std::string where = it == fs::recursive_directory_iterator() ? dir : it->path().string();
    err = systemError(where, ec.value());
  }
  std::sort(files.begin(), files.end());
  std::sort(skipped.begin(), skipped.end());
  return err;
}

quazel::Error removeSource(const Input& source) {
  // Asking to remove standard input or a non-regular file succeeds without doing anything.
  if (!source.isRegular() || source.isStdin()) {
    return {};
  }
  if (::unlink(source.path().c_str()) != 0) {
    return systemError("cannot remove " + source.path(), errno);
  }
  return {};
}

}  // namespace cli
