// A fresh temporary working directory for one test: created and entered on
// construction, left and removed on destruction.
#ifndef QUAZEL_TEST_UNIT_SCRATCH_DIR_H_
#define QUAZEL_TEST_UNIT_SCRATCH_DIR_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace quazel_test {

class ScratchDir {
 public:
  // previous_ is taken before anything changes. mkdtemp then replaces the X's in place, which is
  // why it gets a writable string. If it fails, path_ stays empty and the working directory is
  // unchanged.
  ScratchDir() : previous_(std::filesystem::current_path()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quazel-unit-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
      return;
    }
    path_ = tmpl;
    std::filesystem::current_path(path_);
  }
  ~ScratchDir() {
    // The directory is left before it is removed. The error_code overload keeps a failed removal
    // from throwing out of the destructor.
    std::filesystem::current_path(previous_);
    if (!path_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
    }
  }
  // A copy would remove the same directory a second time.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path previous_;
  std::filesystem::path path_;
};

inline void writeTextFile(const std::filesystem::path& p, const std::string& content) {
  // A bare file name has an empty parent path, so there is no directory to create.
  if (p.has_parent_path()) {
    std::filesystem::create_directories(p.parent_path());
  }
  std::ofstream(p, std::ios::binary) << content;
}

// A file that cannot be opened reads as an empty string.
inline std::string readTextFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace quazel_test

#endif  // QUAZEL_TEST_UNIT_SCRATCH_DIR_H_
