// The factories kept for one release behind the constructors that replace
// them: each still makes the Reader or Writer it made before.
#include <gtest/gtest.h>

#include "quazel/io.h"
#include "quazel/stream.h"
#include "stream_test_util.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

using namespace stream_test;

// The Writer is taken by value and ends with this call, while the sink stays with the caller, who
// must pass the same one the Writer was made with.
Buf writeWith(quazel::Writer w, quazel::MemoryBuffer& sink, const Buf& data) {
  EXPECT_FALSE(w.Write(data).err);
  EXPECT_FALSE(w.Close());
  return Buf(sink.bytes().begin(), sink.bytes().end());
}

TEST(DeprecatedFactories, MakeWhatTheConstructorsMake) {
  // Noise and a long run of one byte give the Writer both hard and easy data, and 300000 bytes are
  // enough for several chunks.
  const Buf data = cat({noise(100000, 1), Buf(200000, 'q')});
  quazel::MemoryBuffer plainSink;
  const Buf plain = writeWith(quazel::Writer(&plainSink, quazel::WriterOptions{}), plainSink, data);

  quazel::MemoryBuffer parallelSink;
  // Concurrency must not show in the output: three workers have to give the very bytes of the
  // plain Writer.
  EXPECT_EQ(writeWith(quazel::NewParallelWriter(&parallelSink, 3), parallelSink, data), plain);
  quazel::MemoryBuffer optionsSink;
  EXPECT_EQ(writeWith(quazel::NewWriter(&optionsSink, quazel::WriterOptions{}), optionsSink, data),
            plain);

  for (int concurrency : {1, 3}) {
    quazel::SpanSource src(plain);
    quazel::Reader parallel = quazel::NewParallelReader(&src, concurrency);
    Buf got;
    EXPECT_TRUE(drain(parallel, got) == quazel::EndOfStream);
    EXPECT_EQ(got, data);
    // The first source has been read to its end, so the second Reader needs its own over the same
    // bytes.
    quazel::SpanSource again(plain);
    quazel::Reader withOptions =
        quazel::NewReader(&again, quazel::ReaderOptions{.concurrency = concurrency});
    EXPECT_TRUE(drain(withOptions, got) == quazel::EndOfStream);
    EXPECT_EQ(got, data);
  }
}

}  // namespace
