// The quazel stream format: a Reader and a Writer, and the push coders
// StreamEncoder and StreamDecoder for callers that cannot block.
//
// A stream frames data of any length as a sequence of chunks. Each data
// chunk carries at most 65536 bytes of uncompressed data, either encoded as
// one block (<quazel/block.h>) or stored as is, together with a masked
// CRC-32C of that data; a stream opens with a stream identifier chunk. An
// empty byte sequence is a valid, empty stream, and two streams written one
// after the other form one valid stream.
//
//     quazel::MemoryBuffer out;
//     quazel::Writer w = quazel::NewBufferedWriter(&out);
//     if (auto r = w.Write(data); r.err) { ... }
//     if (quazel::Error err = w.Close()) { ... }
//
//     quazel::Reader r = quazel::NewReader(&out);
//     std::vector<uint8_t> decoded;
//     if (quazel::Error err = quazel::ReadAll(r, decoded)) { ... }
//
// Both classes:
//   * keep the first error they meet and return it from every later call
//     until Reset (a sticky error);
//   * allocate their buffers once, at construction, and never again: Reset
//     reuses them, so one object can handle any number of streams;
//   * never own, close or flush their source or sink; the caller keeps it
//     alive while the object uses it;
//   * belong to one caller at a time; different objects may be used on
//     different threads at once;
//   * are movable, not copyable. A moved-from object holds no buffers: every
//     call on it fails (Reset does not revive it; assign a live one to it).
//
// NewReader, NewWriter and NewBufferedWriter make the plain forms; the
// constructors take ReaderOptions and WriterOptions, which choose the form:
// objects of the same classes that decode or encode several chunks at once
// on worker threads of their own, for long streams (`concurrency`), the
// level, and end marks, which let a reader tell a stream cut at a chunk
// boundary from a complete one. The chunks themselves can be walked with
// <quazel/chunk.h>.
#ifndef QUAZEL_STREAM_H_
#define QUAZEL_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "quazel/block.h"
#include "quazel/chunk.h"
#include "quazel/errors.h"
#include "quazel/export.h"
#include "quazel/io.h"

namespace quazel {

// What a Reader has come to in its input, for messages such as "checksum
// mismatch in chunk N at offset X".
struct ReaderPosition {
  // The current stream part began with an announcement of an end chunk.
  bool endMarkAnnounced = false;
  // Data chunks verified since construction or Reset (over all parts),
  // those that carry nothing included.
  uint64_t chunksVerified = 0;
  // The source offset (bytes since construction or Reset) of the header of
  // the chunk being read: the one whose data is being handed out, or the
  // one where the stream ended or failed.
  uint64_t chunkOffset = 0;
  // The number of that chunk in the input, every chunk counted from 0 (the
  // identifier is chunk 0).
  uint64_t chunkNumber = 0;
  // Why the stream failed at that chunk; none while it has not.
  StreamFailure failure = StreamFailure::none;
};

// How a Reader reads: on how many threads, and which end checks it makes.
struct ReaderOptions {
  // 1 decodes on the caller's thread; N > 1 decodes up to N chunks at once
  // on worker threads (see Reader::Reader); 0 or less, one per core.
  int concurrency = 1;
  // Check end marks: a stream part that announced an end chunk (see
  // WriterOptions::endMark) and ends without it gives ErrTruncated, also
  // when it is cut inside a chunk; an end chunk whose counts differ from the
  // part's data chunks, or data after it, gives ErrEndMismatch or
  // ErrCorrupt. Parts that announced nothing are read as without the check,
  // so the check costs nothing for streams of writers without end marks.
  // On by default: a program that reads a half-copied file learns so. Off,
  // the announcement and the end chunk are skipped like padding chunks, as
  // by a reader that knows nothing of them, and a cut part reads as whole.
  bool checkEndMark = true;
};

// Decodes a stream read from a ByteSource, and is itself a ByteSource.
//
// Memory: 65536 bytes for the data of the current chunk and 76494 bytes for
// chunk headers and bodies, allocated by the constructor. The source is read
// one chunk at a time, only when no decoded data is pending, in pieces of at
// most 76494 bytes.
//
// Errors, stored on first occurrence and then returned by every Read:
//   * EndOfStream: the source ended cleanly, before the first byte of a
//     chunk header (the normal end of a stream);
//   * ErrCorrupt: the source ended inside a chunk or reported
//     UnexpectedEndOfStream; the stream does not begin with an identifier
//     chunk; an identifier chunk is malformed; a data chunk is shorter than
//     its checksum, carries more than 65536 bytes, holds a block that does
//     not decode, or fails its checksum;
//   * ErrUnsupported: a chunk body longer than 76494 bytes (of any type) or
//     a reserved chunk type (0x02 to 0x7f);
//   * ErrUnsupportedCopy4Tag: a block that uses the reserved COPY_4 element;
//   * any other error of the source, unchanged;
//   * ErrNoSource when there is no source to read;
//   * ErrSourceThrew after the source threw (see Read);
//   * with ReaderOptions::checkEndMark, ErrTruncated and ErrEndMismatch
//     (and ErrCorrupt for data after an end chunk); see there.
class QUAZEL_EXPORT Reader final : public ByteSource {
 public:
  // A Reader of `source`, which may be null; a Reader without a source must
  // be given one by Reset before it is read.
  //
  // With options.concurrency other than 1, the Reader reads chunks ahead
  // and decodes up to `concurrency` of them at once on worker threads of
  // its own, handing the data out in order; Read reads and decodes a chunk
  // itself only when it needs that one next and no worker has taken it up.
  // It gives the same data and the same errors as a plain Reader, and its
  // Read and Reset have the same contract. `concurrency` 0 (or less) means
  // std::thread::hardware_concurrency(), and at most 64 are used. From the
  // first Read after construction or Reset, the source is read in runs of
  // 16 chunks, by the worker threads and by Read, up to
  // 16 * (min(concurrency, 8) + 2) chunks ahead of what has been handed
  // out, and must not be used by anyone else (an FdSource is read 1 MiB at
  // a time); a Read never waits for the source while decoded data is ready.
  // Reset and the destructor wait for a source read in progress to return,
  // then leave the source alone. Memory: about 140 KiB per chunk read
  // ahead (2.2 MiB per run; 22 MiB at 8 threads or more) and a 1 MiB
  // buffer for an FdSource's reads, all allocated by the constructor.
  explicit Reader(ByteSource* source = nullptr, const ReaderOptions& options = {});

  // Takes over `other`'s stream, position and threads. The moved-from
  // Reader fails every Read with ErrNoSource, and Reset cannot revive it.
  Reader(Reader&& other) noexcept;
  // The same for assignment, after this Reader's own threads are joined.
  Reader& operator=(Reader&& other) noexcept;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() override;

  // Points the Reader at the start of a new stream from `source` (may be
  // null): clears the stored error and drops data still pending from the
  // previous stream. Keeps the buffers.
  void Reset(ByteSource* source) noexcept;

  // Hands out up to p.size() bytes of decoded data, from one chunk at most.
  // Returns either n > 0 and no error, or n == 0 and an error (EndOfStream
  // at the clean end), or n == 0 and no error, which happens only when p is
  // empty. An empty p with nothing pending still fetches and verifies the
  // next data chunk, whose data then waits for the next call. Data is
  // handed out only after its whole chunk has been verified. A chunk whose
  // data fits whole in p is decoded straight into it, so p may have been
  // written beyond the returned count, even by a call that fails.
  //
  // An exception thrown by the source propagates out of the call that
  // reached that point of the stream; from then on the Reader fails with
  // ErrSourceThrew until Reset.
  [[nodiscard]] IoResult Read(std::span<uint8_t> p) override;

  // Where the Reader is; see ReaderPosition.
  [[nodiscard]] ReaderPosition Position() const noexcept;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A Reader of `source` (see Reader::Reader).
[[nodiscard]] QUAZEL_EXPORT Reader NewReader(ByteSource* source);
// Deprecated, kept for this release: Reader(source, options).
[[nodiscard, deprecated("use Reader(source, options)")]] QUAZEL_EXPORT Reader
NewReader(ByteSource* source, const ReaderOptions& options);
// Deprecated, kept for this release: Reader(source, {.concurrency = n}).
[[nodiscard, deprecated("use Reader(source, {.concurrency = n})")]] QUAZEL_EXPORT Reader
NewParallelReader(ByteSource* source, int concurrency);

// How a Writer writes: buffering, threads, level and the marks at the end.
struct WriterOptions {
  // Gather written bytes into full chunks (NewBufferedWriter) rather than
  // turn every Write into chunks at once (NewWriter).
  bool buffered = true;
  // 1 compresses on the caller's thread; N > 1 compresses up to N chunks at
  // once on worker threads (see Writer::Writer; such a Writer is always
  // buffered); 0 or less, one per core.
  int concurrency = 1;
  // The block encoder's level, MinEncodeLevel to MaxEncodeLevel
  // (<quazel/block.h>). The stream's bytes depend only on the data, the
  // calls and the level, never on `concurrency`.
  int level = 1;
  // Announce, right after the identifier, that the stream closes with an
  // end chunk, and write that chunk (the number of data chunks and their
  // uncompressed length) on Close, so that a reader can tell a stream cut
  // at a chunk boundary from a complete one (ReaderOptions::checkEndMark).
  // A closed stream with an end mark is never empty: Close of a Writer that
  // received nothing writes the identifier, the announcement and the end
  // chunk. Off: the bytes are exactly those of a Writer without options.
  bool endMark = false;
  // Close the stream with a seek table: skippable chunks after the last
  // chunk (and after the end chunk, with endMark) listing every data
  // chunk's length and data length, with a fixed-size footer as the very
  // last bytes, so that BuildIndex (<quazel/index.h>) finds every chunk of
  // a file from two reads at its end instead of walking the chunk headers.
  // Readers that do not look for it skip it. About 4 bytes per data chunk
  // (64 KiB per GiB of data in full chunks) and 44 bytes per stream. The
  // table is held in memory until Close. Like the end chunk, it is written
  // also for a Writer that received nothing.
  bool seekTable = false;
};

// The longest stream a Writer makes of `n` bytes when it cuts them into as
// few chunks as it can, as it does for one Write of all of them followed by
// Close (or for buffered Writes with no Flush in between): the 10-byte
// identifier chunk and, for each of the ceil(n / 65536) chunks, a 4-byte
// header and a 4-byte checksum in front of data that is never longer than
// when stored as is; with `endMark`, also the 4-byte announcement and the
// 24-byte end chunk. Each chunk that a Flush or an unbuffered Write ends
// early adds at most 8 bytes more. Saturates at UINT64_MAX for an `n` too
// large for the sum.
[[nodiscard]] constexpr uint64_t MaxStreamLen(uint64_t n, bool endMark = false) noexcept {
  constexpr uint64_t perChunkLen = ChunkHeaderLen + ChunkChecksumLen;
  constexpr uint64_t endMarkLen = ChunkHeaderLen + ChunkHeaderLen + EndChunkBodyLen;
  const uint64_t prefixAndEnd = StreamIdentifierChunk.size() + (endMark ? endMarkLen : 0);
  if (n > (UINT64_MAX - prefixAndEnd) / 2) {
    return UINT64_MAX;
  }
  const uint64_t chunks = n / MaxChunkDataLen + (n % MaxChunkDataLen != 0 ? 1 : 0);
  return prefixAndEnd + n + perChunkLen * chunks;
}

// Encodes data written to it as a stream into a ByteSink, and is itself a
// ByteSink.
//
// An unbuffered Writer turns every Write into chunks at once: one chunk for
// each full 65536 bytes and one for any remainder, however small. A buffered
// Writer collects written bytes in a 65536-byte input buffer and emits them
// only when a Write does not fit into the space left (the buffer is topped
// up and emitted as one full chunk), or on Flush or Close; a Write that does
// not fit and finds the buffer empty is sent on directly. Use the buffered
// form when writing in small pieces.
//
// Each chunk is stored compressed only when its block is shorter than the
// data's length minus an eighth of it, and stored as is otherwise. A
// compressed chunk costs one sink write (the identifier chunk, in front of
// the first chunk of a stream, included); a stored chunk costs two, the
// second taken straight from the caller's bytes. A Writer that never
// receives a byte writes nothing at all, which is a valid empty stream.
//
// Memory: 76508 bytes for chunk assembly, plus 65536 bytes of input buffer
// in the buffered form, allocated by the constructor.
//
// Errors. The first error a sink write reports is stored and returned by the
// call that met it and by every later Write, Flush and Close, until Reset.
// The Writer looks only at a sink's error, never at its count: a sink that
// takes fewer bytes than offered must report an error. Writing with no sink
// fails with "quazel: Writer has no sink". After a successful Close, calls
// fail with "quazel: Writer is closed".
//
// The destructor neither flushes nor closes: bytes still waiting in a
// buffered Writer are dropped unless Flush or Close was called.
class QUAZEL_EXPORT Writer final : public ByteSink {
 public:
  // Unbuffered: every Write becomes chunks at once (NewWriter). Buffered:
  // written bytes gather into full chunks (NewBufferedWriter).
  enum class Mode { kUnbuffered, kBuffered };

  // A Writer into `sink`, which may be null; a Writer without a sink must be
  // given one by Reset before it has to emit a chunk.
  explicit Writer(ByteSink* sink = nullptr, Mode mode = Mode::kUnbuffered);
  // A Writer into `sink` with `options`; throws quazel::Exception carrying
  // ErrInvalidLevel for a level outside MinEncodeLevel to MaxEncodeLevel.
  //
  // With options.concurrency other than 1, the Writer is buffered (whatever
  // options.buffered says) and compresses up to `concurrency` chunks at
  // once on worker threads of its own, writing them to the sink in order;
  // the caller compresses a chunk itself only when it has to write that one
  // next and no worker has taken it up. Its output is byte for byte, and
  // sink write for sink write, that of a buffered Writer given the same
  // calls. `concurrency` 0 (or less) means
  // std::thread::hardware_concurrency(), and at most 64 are used. The sink
  // is written only on the caller's thread, from within Write, Flush and
  // Close, so a chunk may reach the sink some calls after the one that
  // completed it, and a sink error is returned by the call that meets it,
  // which need not be the call whose data failed; Write counts every byte
  // it took. Flush and Close wait for every pending chunk and write it.
  // Reset does the same into the old sink, ignoring its errors, for the
  // chunks a buffered Writer would have written by then, and drops the
  // bytes still gathering as that one does. The destructor writes nothing:
  // it drops the pending chunks and joins the threads, so call Close first.
  // Memory: about 140 KiB for each of 2 * concurrency + 2 chunks in flight,
  // allocated by the constructor.
  Writer(ByteSink* sink, const WriterOptions& options);

  // Takes over `other`'s sink, pending bytes and threads. The moved-from
  // Writer fails every Write of bytes, Flush and Close with ErrNoSink.
  Writer(Writer&& other) noexcept;
  // The same for assignment; this Writer's pending bytes are dropped, as
  // its destructor drops them.
  Writer& operator=(Writer&& other) noexcept;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() override;

  // Takes all of `p`. Returns p.size() and no error, or, on failure, the
  // number of bytes taken and the error:
  //   * unbuffered: the bytes of the chunks written completely before the
  //     failing sink write;
  //   * buffered: every byte taken, including bytes moved into the input
  //     buffer whose flush then failed (those bytes are lost).
  // On a Writer that has already failed or been closed, returns (0, error).
  //
  // An exception thrown by the sink propagates out of the call that met it
  // (Write, Flush or Close); from then on the Writer fails with
  // ErrSinkThrew until Reset, since the stream in the sink is torn.
  [[nodiscard]] IoResult Write(std::span<const uint8_t> p) override;
  // The same for text: its characters are written as bytes (CharSequence,
  // <quazel/block.h>), e.g. w.Write(line) for a std::string.
  template <CharSequence T>
  [[nodiscard]] IoResult Write(const T& text) {
    return Write(AsBytes(text));
  }

  // Emits the bytes waiting in the input buffer as one chunk; they are
  // dropped from the buffer even if the sink fails. Returns the stored error
  // or none. Does nothing for an unbuffered Writer or an empty buffer.
  [[nodiscard]] Error Flush();

  // Flushes and ends the Writer's use (writing the end chunk, with
  // WriterOptions::endMark). Returns the error of that flush, or the error
  // stored before, or none; from then on the Writer's error is "quazel:
  // Writer is closed" unless it had failed, in which case it keeps the
  // sink's error. A second Close returns that error. Does not close the
  // sink.
  [[nodiscard]] Error Close();

  // Starts a new stream into `sink` (may be null): clears the stored error
  // (a closed Writer becomes usable again), drops bytes still waiting in the
  // input buffer without writing them, and makes the next chunk carry the
  // identifier chunk in front. Keeps the buffers.
  void Reset(ByteSink* sink) noexcept;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// An unbuffered Writer into `sink`.
[[nodiscard]] QUAZEL_EXPORT Writer NewWriter(ByteSink* sink);
// A buffered Writer into `sink`.
[[nodiscard]] QUAZEL_EXPORT Writer NewBufferedWriter(ByteSink* sink);
// Deprecated, kept for this release: Writer(sink, options).
[[nodiscard, deprecated("use Writer(sink, options)")]] QUAZEL_EXPORT Writer
NewWriter(ByteSink* sink, const WriterOptions& options);
// Deprecated, kept for this release: Writer(sink, {.concurrency = n}).
[[nodiscard, deprecated("use Writer(sink, {.concurrency = n})")]] QUAZEL_EXPORT Writer
NewParallelWriter(ByteSink* sink, int concurrency);

}  // namespace quazel

// The push coders, StreamEncoder and StreamDecoder, have a header of their
// own; it is included here for the programs that found them here before.
#include "quazel/push.h"

#endif  // QUAZEL_STREAM_H_
