// Reads all of standard input and writes, on standard output, what the
// library makes of it in one piece: with no argument, the stream of one
// Write of the whole input into a Writer followed by Close; with "endmark",
// the same from a Writer that writes an end mark and a seek table (as the
// tool's streams are); with "endmark-only", an end mark without a table
// (as with the tool's --no-seek-table); with "raw", the block that Encode
// makes of it. The CLI tests compare the tool with it.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "quazel/quazel.h"

int main(int argc, char** argv) {
  const bool raw = argc > 1 && std::strcmp(argv[1], "raw") == 0;
  const bool seekTable = argc > 1 && std::strcmp(argv[1], "endmark") == 0;
  const bool endMark = seekTable || (argc > 1 && std::strcmp(argv[1], "endmark-only") == 0);
  quazel::FdSource in(STDIN_FILENO);
  std::vector<uint8_t> data;
  if (quazel::Error err = quazel::ReadAll(in, data)) {
    std::fprintf(stderr, "stream_oracle: %s\n", std::string(err.message()).c_str());
    return 1;
  }
  quazel::FdSink out(STDOUT_FILENO);
  quazel::Error err;
  if (raw) {
    const quazel::Bytes block = quazel::Encode({}, data);
    err = out.Write(block).err;
  } else {
    quazel::WriterOptions options;
    options.buffered = false;
    options.endMark = endMark;
    options.seekTable = seekTable;
    quazel::Writer w = quazel::Writer(&out, options);
    err = w.Write(data).err;
    if (!err) {
      err = w.Close();
    }
  }
  if (err) {
    std::fprintf(stderr, "stream_oracle: %s\n", std::string(err.message()).c_str());
    return 1;
  }
  return 0;
}
