// Runs a fuzz target over saved inputs, without libFuzzer, so that the seed
// corpus and every regression input are replayed by ctest in any build:
//
//     replay_fuzz_decode DIR_OR_FILE...
//
// Directories are read one level deep, in name order; a directory that does
// not exist holds no inputs. A failing property aborts the process after
// naming the input, and so does a single allocation above the limit the
// fuzzers run with (scripts/fuzz.sh passes -malloc_limit_mb=64).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz_util.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t allocationLimit = size_t{64} << 20;

void* allocate(size_t size) {
  if (size > allocationLimit) {
    std::fprintf(stderr, "replay: allocation of %zu bytes (limit %zu)\n  input: %s\n", size,
                 allocationLimit, fuzz::currentInput ? fuzz::currentInput : "-");
    std::abort();
  }
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// Reads a whole file into an allocation of exactly its size, so that a read
// past the input's end is caught under ASan.
bool readFile(const fs::path& path, std::vector<uint8_t>& out) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  std::ifstream f(path, std::ios::binary);
  if (ec || !f) return false;
  out = std::vector<uint8_t>(static_cast<size_t>(size));
  f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return static_cast<size_t>(f.gcount()) == out.size();
}

std::vector<fs::path> inputsUnder(const fs::path& arg) {
  std::error_code ec;
  if (!fs::is_directory(arg, ec)) return {arg};
  std::vector<fs::path> files;
  for (const fs::directory_entry& e : fs::directory_iterator(arg, ec)) {
    if (e.is_regular_file(ec)) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
  size_t count = 0;
  for (int a = 1; a < argc; a++) {
    std::error_code ec;
    if (!fs::exists(argv[a], ec)) continue;
    for (const fs::path& path : inputsUnder(argv[a])) {
      std::vector<uint8_t> data;
      if (!readFile(path, data)) {
        std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        return 1;
      }
      const std::string name = path.string();
      fuzz::currentInput = name.c_str();
      (void)LLVMFuzzerTestOneInput(data.data(), data.size());
      count++;
    }
  }
  fuzz::currentInput = nullptr;
  std::printf("replay: %zu inputs passed\n", count);
  return 0;
}
