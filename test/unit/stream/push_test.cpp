// The push coders against the Reader and Writer: the same bytes, chunk
// boundaries, data and errors, however the input is split and however
// little output room each call gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "quazel/push.h"
#include "quazel/stream.h"
#include "stream_test_util.h"

namespace {

using namespace stream_test;
using quazel::Error;
using quazel::StreamDecoder;
using quazel::StreamEncoder;
using quazel::StreamStep;

// Data that makes compressed and stored chunks.
Buf mixed(size_t n, unsigned seed) {
  Buf out;
  std::mt19937 rng(seed);
  while (out.size() < n) {
    // A part is either a run of one letter or noise, 1 to 3000 bytes long, so one chunk can span
    // several parts of both kinds.
    const Buf part = rng() % 2 ? Buf(1 + rng() % 3000, static_cast<uint8_t>('a' + rng() % 26))
                               : noise(1 + rng() % 3000, static_cast<unsigned>(rng()));
    out.insert(out.end(), part.begin(), part.end());
  }
  // The last part may run past n and is cut here; for n = 0 the loop adds nothing and the result
  // is empty.
  out.resize(n);
  return out;
}

// What a Writer writes for one Write per segment, then Close.
Buf writerOutput(const std::vector<Buf>& segments, quazel::WriterOptions o = {}) {
  quazel::MemoryBuffer sink;
  // Unbuffered, so that the end of a Write shows in the chunk boundaries, which is what a Flush at
  // the same place is compared with.
  o.buffered = false;
  quazel::Writer w(&sink, o);
  for (const Buf& s : segments) EXPECT_FALSE(w.Write(s).err);
  EXPECT_FALSE(w.Close());
  return {sink.bytes().begin(), sink.bytes().end()};
}

// Encodes `data` cut at `cuts` into Encode calls, with a Flush at each cut
// when `flushAtCuts`, handing out at most `room` bytes per call.
Buf encoderOutput(const Buf& data, const std::vector<size_t>& cuts, bool flushAtCuts, size_t room,
                  quazel::WriterOptions o = {}) {
  // room must be at least 1: without output space the loops below could never drain the encoder.
  StreamEncoder enc(o);
  Buf out;
  Buf chunk(room);
  auto take = [&](const StreamStep& s) {
    EXPECT_FALSE(s.err) << s.err.message();
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(s.produced));
  };
  size_t pos = 0;
  std::vector<size_t> ends = cuts;
  // The end of the data closes the last piece. Cuts must be ascending and no larger than
  // data.size(), or end - pos below would wrap around.
  ends.push_back(data.size());
  for (size_t end : ends) {
    std::span<const uint8_t> in(data.data() + pos, end - pos);
    while (!in.empty()) {
      const StreamStep s = enc.Encode(in, chunk);
      take(s);
      in = in.subspan(s.consumed);
      // A call that neither takes input nor gives output would be repeated unchanged, and the loop
      // would not end.
      EXPECT_TRUE(s.consumed > 0 || s.produced > 0) << "progress";
    }
    pos = end;
    // No Flush after the last piece, as Finish follows. A cut equal to data.size() is therefore
    // not flushed either, and its counterpart is a Writer given an empty last segment.
    if (flushAtCuts && end != data.size()) {
      // Flush runs at least once, even with nothing buffered (cut 0), then again until the bytes
      // that did not fit in `room` are out: with room 1, one byte a call.
      do take(enc.Flush(chunk));
      while (enc.Pending() > 0);
    }
  }
  do take(enc.Finish(chunk));
  while (enc.Pending() > 0);
  // After Finish the encoder refuses further calls, even with empty input, as the n = 0 case has
  // here.
  EXPECT_TRUE(enc.Encode(data, chunk).err == quazel::ErrClosed);
  return out;
}

// Gives one segment more than there are cuts. Empty segments are kept: cut 0 makes the first one
// empty, a cut at data.size() the last.
std::vector<Buf> segmentsOf(const Buf& data, const std::vector<size_t>& cuts) {
  std::vector<Buf> segs;
  size_t pos = 0;
  for (size_t c : cuts) {
    segs.emplace_back(data.begin() + static_cast<ptrdiff_t>(pos),
                      data.begin() + static_cast<ptrdiff_t>(c));
    pos = c;
  }
  segs.emplace_back(data.begin() + static_cast<ptrdiff_t>(pos), data.end());
  return segs;
}

// Without a Flush a cut must leave no trace, so the output equals that of one whole Write; with a
// Flush it equals one Write per segment.
TEST(StreamEncoder, EverySplitOfSmallInputsGivesTheWritersBytes) {
  for (const size_t n : {size_t{0}, size_t{1}, size_t{4}, size_t{40}, size_t{300}}) {
    const Buf data = mixed(n, static_cast<unsigned>(n));
    const Buf whole = writerOutput({data});
    for (size_t cut = 0; cut <= n; cut++) {
      for (const size_t room : {size_t{1}, size_t{7}, size_t{100000}}) {
        SCOPED_TRACE(testing::Message() << "n " << n << ", cut " << cut << ", room " << room);
        EXPECT_EQ(encoderOutput(data, {cut}, false, room), whole);
        EXPECT_EQ(encoderOutput(data, {cut}, true, room), writerOutput(segmentsOf(data, {cut})));
      }
    }
  }
}

TEST(StreamEncoder, RandomSplitsOfLargeInputsGiveTheWritersBytes) {
  std::mt19937 rng(11);
  // 700000 bytes need at least 11 chunks, as a chunk holds at most 65536 bytes of data.
  const Buf data = mixed(700000, 12);
  for (int round = 0; round < 6; round++) {
    std::vector<size_t> cuts;
    // The step is at least 1, so the cuts rise strictly and stay inside the data, as encoderOutput
    // needs.
    for (size_t pos = rng() % 100000; pos < data.size(); pos += 1 + rng() % 150000)
      cuts.push_back(pos);
    const size_t room = 1 + rng() % 90000;
    const bool endMark = round % 2 == 1;
    SCOPED_TRACE(testing::Message() << "round " << round << ", room " << room);
    EXPECT_EQ(encoderOutput(data, cuts, false, room, {.endMark = endMark}),
              writerOutput({data}, {.endMark = endMark}));
    EXPECT_EQ(encoderOutput(data, cuts, true, room, {.endMark = endMark}),
              writerOutput(segmentsOf(data, cuts), {.endMark = endMark}));
  }
}

TEST(StreamEncoder, InvalidLevelIsRefused) {
  for (const int level : {quazel::MinEncodeLevel - 1, quazel::MaxEncodeLevel + 1}) {
    for (const int concurrency : {1, 4}) {
      try {
        (void)quazel::Writer(nullptr, {.concurrency = concurrency, .level = level});
        // Reached only when the constructor did not throw. The catch is written out because the
        // error value is checked too, not just the exception type.
        ADD_FAILURE() << "Writer took level " << level;
      } catch (const quazel::Exception& e) {
        EXPECT_EQ(e.error(), quazel::ErrInvalidLevel);
      }
    }
    EXPECT_THROW(StreamEncoder({.level = level}), quazel::Exception);
  }
  // Every offered level is taken.
  for (int level = quazel::MinEncodeLevel; level <= quazel::MaxEncodeLevel; level++) {
    EXPECT_NO_THROW(StreamEncoder({.level = level}));
  }
}

// The Reader's verdict on a stream: its data and its final error.
struct Verdict {
  // What was handed out before err; it counts even when the stream turns out to be bad.
  Buf data;
  Error err;
};

Verdict readerVerdict(const Buf& stream, bool checkEndMark = false) {
  quazel::SpanSource source(stream);
  quazel::Reader r(&source, {.checkEndMark = checkEndMark});
  Verdict v;
  v.err = drain(r, v.data);
  return v;
}

// Feeds `stream` to a decoder in pieces ending at `cuts`, with at most
// `room` bytes of output per call; then Finish. A clean end is reported as
// EndOfStream, as the Reader does. The input a call has taken is
// overwritten after it, as a caller may reuse its buffer, so data handed
// out later must not come from there.
Verdict decoderVerdict(const Buf& stream, const std::vector<size_t>& cuts, size_t room,
                       bool checkEndMark = false) {
  StreamDecoder dec({.checkEndMark = checkEndMark});
  Verdict v;
  Buf chunk(room);
  std::vector<size_t> ends = cuts;
  ends.push_back(stream.size());
  size_t pos = 0;
  for (size_t end : ends) {
    // A private copy, so that overwriting the taken input leaves `stream` intact for the next
    // piece.
    Buf piece(stream.begin() + static_cast<ptrdiff_t>(pos),
              stream.begin() + static_cast<ptrdiff_t>(end));
    std::span<const uint8_t> in(piece);
    pos = end;
    // Input can be used up while decoded bytes still wait for room, so Decode is then called with
    // an empty span until nothing is pending.
    while (!in.empty() || dec.Pending() > 0) {
      const StreamStep s = dec.Decode(in, chunk);
      // Has to come before `in` moves on, because the offset of the taken bytes is worked out from
      // where `in` starts now.
      std::fill_n(piece.begin() + (in.data() - piece.data()), s.consumed, uint8_t{0xa5});
      v.data.insert(v.data.end(), chunk.begin(),
                    chunk.begin() + static_cast<ptrdiff_t>(s.produced));
      if (s.err) {
        v.err = s.err;
        EXPECT_TRUE(dec.Decode(in, chunk).err == s.err) << "sticky";
        EXPECT_TRUE(dec.Finish() == s.err);
        return v;
      }
      in = in.subspan(s.consumed);
    }
  }
  const Error end = dec.Finish();
  v.err = end ? end : quazel::EndOfStream;
  return v;
}

// Covers stored, compressed, skippable, empty and repeated identifier chunks, and decodes to 4 +
// 300 + 40 + 90 = 434 bytes.
Buf multiChunk() {
  return cat({identifier(), stored(bytes("abcd")), compressed(Buf(300, 'x')),
              chunk(0x80, bytes("skip")), stored({}), identifier(), stored(noise(40, 3)),
              compressed(Buf(90, 'y'))});
}

TEST(StreamDecoder, EverySplitOfEveryDamagedStreamGivesTheReadersVerdict) {
  const Buf good = multiChunk();
  // The undamaged stream must stay at index 0, since the loop below tries each cut for k == 0 and
  // every seventh for the rest.
  std::vector<Buf> streams = {good, {}};
  for (size_t cut = 1; cut < good.size(); cut += 3) {
    streams.emplace_back(good.begin(), good.begin() + static_cast<ptrdiff_t>(cut));
  }
  for (size_t pos = 0; pos < good.size(); pos += 2) {
    Buf b = good;
    // Damage need not end in an error. At pos 10 the type 0x01 becomes 0x80, so the stored chunk
    // turns into a skippable one, and both decoders must then leave out "abcd".
    b[pos] ^= 0x81;
    streams.push_back(b);
  }
  for (size_t k = 0; k < streams.size(); k++) {
    const Verdict want = readerVerdict(streams[k]);
    for (size_t cut = 0; cut <= streams[k].size(); cut += (k == 0 ? 1 : 7)) {
      for (const size_t room : {size_t{1}, size_t{5}, size_t{70000}}) {
        SCOPED_TRACE(testing::Message() << "stream " << k << ", cut " << cut << ", room " << room);
        const Verdict got = decoderVerdict(streams[k], {cut}, room);
        EXPECT_TRUE(got.err == want.err) << got.err.message() << " vs " << want.err.message();
        EXPECT_EQ(got.data, want.data);
      }
    }
  }
}

TEST(StreamDecoder, ByteByByteAndRandomSplitsOfALargeStream) {
  const Buf data = mixed(600000, 21);
  quazel::MemoryBuffer sink;
  quazel::Writer w = quazel::NewBufferedWriter(&sink);
  ASSERT_FALSE(w.Write(data).err);
  ASSERT_FALSE(w.Close());
  const Buf stream(sink.bytes().begin(), sink.bytes().end());
  std::mt19937 rng(5);
  for (int round = 0; round < 5; round++) {
    std::vector<size_t> cuts;
    for (size_t pos = rng() % 1000; pos < stream.size(); pos += 1 + rng() % 100000)
      cuts.push_back(pos);
    const Verdict got = decoderVerdict(stream, cuts, 1 + rng() % 100000);
    EXPECT_TRUE(got.err == quazel::EndOfStream) << got.err.message();
    EXPECT_EQ(got.data, data);
  }
  std::vector<size_t> everyByte;
  // Cuts 1 to 4999, with the end added by decoderVerdict, feed the 5000 bytes one at a time.
  for (size_t pos = 1; pos < 5000; pos++) everyByte.push_back(pos);
  const Buf head(stream.begin(), stream.begin() + 5000);
  EXPECT_EQ(decoderVerdict(head, everyByte, 3).data, readerVerdict(head).data);
}

TEST(StreamDecoder, KnowsWhenItIsBetweenChunks) {
  const Buf stream = multiChunk();
  // Chunk ends, from the chunk headers.
  std::vector<size_t> ends;
  for (size_t pos = 0; pos < stream.size();) {
    // A chunk is a header of 4 bytes and its body. The identifier ends at 4 + 6 = 10, and the
    // stored "abcd" with its checksum at 10 + 4 + 8 = 22.
    pos += 4 + quazel::chunkBodyLen(&stream[pos]);
    ends.push_back(pos);
  }
  StreamDecoder dec;
  Buf out(70000);
  EXPECT_TRUE(dec.AtChunkBoundary());
  for (size_t pos = 0; pos < stream.size(); pos++) {
    const StreamStep s = dec.Decode({&stream[pos], 1}, out);
    ASSERT_FALSE(s.err);
    ASSERT_EQ(s.consumed, 1u);
    const bool boundary = std::find(ends.begin(), ends.end(), pos + 1) != ends.end();
    EXPECT_EQ(dec.AtChunkBoundary(), boundary) << pos;
  }
  EXPECT_FALSE(dec.Finish());
  dec.Reset();
  // 12 bytes are the identifier and half of the next header, so Decode has nothing to object to
  // and it is Finish that finds the chunk cut short.
  ASSERT_FALSE(dec.Decode({stream.data(), 12}, out).err);
  EXPECT_TRUE(dec.Finish() == quazel::ErrCorrupt);
  // An error found by Finish sticks as one from Decode does: even a good stream is refused until
  // Reset.
  EXPECT_TRUE(dec.Decode(stream, out).err == quazel::ErrCorrupt) << "sticky";
  dec.Reset();
  const StreamStep s = dec.Decode(stream, out);
  EXPECT_EQ(s.consumed, stream.size());
  EXPECT_FALSE(dec.Finish());
}

}  // namespace
