// A C++ program using the installed quazel library: a block and a stream.
#include <quazel/quazel.h>

#include <cstdio>
#include <string>
#include <vector>

// Returns 1 at the first error or mismatch, so a zero exit status means both round trips gave the
// text back.
int main() {
  const std::string text = "hello, hello, hello, quazel from C++";

  const std::string block = quazel::EncodeToString(text);
  std::string decoded;
  if (quazel::Error err = quazel::DecodeToString(block, decoded); err || decoded != text) {
    std::fprintf(stderr, "block: %s\n", std::string(err.message()).c_str());
    return 1;
  }

  quazel::MemoryBuffer stream;
  // The writer is given the address of stream, which is declared first and so destroyed after it.
  quazel::Writer writer = quazel::Writer(&stream, quazel::WriterOptions{.concurrency = 0});
  if (auto res = writer.Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
      res.err) {
    return 1;
  }
  // Close sends out what the writer still buffers; this text is far shorter than a 65536-byte
  // chunk, so reading must wait for it.
  if (quazel::Error err = writer.Close()) {
    return 1;
  }
  quazel::Reader reader = quazel::NewReader(&stream);
  std::vector<uint8_t> back;
  if (quazel::Error err = quazel::ReadAll(reader, back);
      err || std::string(back.begin(), back.end()) != text) {
    std::fprintf(stderr, "stream: %s\n", std::string(err.message()).c_str());
    return 1;
  }
  std::printf("consumer: ok (quazel %s)\n", QUAZEL_VERSION_STRING);
  return 0;
}
