// Random access into a stream: a chunk index, positional reads of the
// decoded data, splitting a stream for parallel jobs, and a saved form of
// the index.
//
// Every data chunk of a stream is independent of the others, and its
// header and block preamble tell how much data it carries. So the
// uncompressed position of every chunk can be learned without decoding,
// and any range of the data can be served by decoding only the chunks that
// hold it:
//
//     quazel::FdPositionalSource file(fd);
//     quazel::IndexResult built = quazel::BuildIndex(file);
//     if (built.err) { ... }  // the stream's framing is broken
//     quazel::RandomAccessReader reader(file, std::move(built.index));
//     std::vector<uint8_t> page(4096);
//     quazel::IoResult r = reader.ReadAt(1 << 30, page);  // any thread
//
// What is checked when. Building an index checks everything the chunk
// headers and block preambles show, with the errors a Reader gives for the
// same stream (see BuildIndex). Chunk bodies are checked only when a read
// touches them: a chunk whose block does not decode or whose checksum does
// not match fails the reads that need its data, and no other.
#ifndef QUAZEL_INDEX_H_
#define QUAZEL_INDEX_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "quazel/chunk.h"
#include "quazel/errors.h"
#include "quazel/export.h"
#include "quazel/io.h"

namespace quazel {

// The positional sources it reads (PositionalSource, MemoryPositionalSource,
// FdPositionalSource) are declared with the other sources in <quazel/io.h>.

// ---------------------------------------------------------------------------
// The chunk index

// One data chunk of a stream. Chunks that carry no data (identifier,
// skippable and empty data chunks) are not listed.
struct ChunkEntry {
  uint64_t compressedOffset = 0;    // where its header starts in the stream
  uint64_t uncompressedOffset = 0;  // where its data starts in the decoded data
  uint32_t compressedLen = 0;       // header and body, 9 to 76498 bytes
  uint32_t uncompressedLen = 0;     // its data, 1 to 65536 bytes
  bool compressed = false;          // type 0x00 (a block) rather than 0x01 (stored)

  // Field by field.
  friend bool operator==(const ChunkEntry&, const ChunkEntry&) = default;
};

// How an index built from seek tables keeps its chunks (internal).
class ListedChunks;

// The data chunks of one stream, in stream order, with the stream's sizes.
// A plain value: copyable, and safe to read from many threads at once.
//
// An index built from seek tables keeps the chunks in the tables' compact
// form (about 4 bytes each) and finds a chunk there, so that building it
// and reading a range through it cost little more than reading the tables;
// the first call of chunks() lays the entries out in full (32 bytes each),
// once, for every copy of the index.
class QUAZEL_EXPORT ChunkIndex {
 public:
  ChunkIndex() = default;

  // The data chunks, in stream order.
  [[nodiscard]] std::span<const ChunkEntry> chunks() const;
  // The length of the stream the index was made of.
  [[nodiscard]] uint64_t compressedSize() const noexcept { return compressedSize_; }
  // The length of its decoded data.
  [[nodiscard]] uint64_t uncompressedSize() const noexcept { return uncompressedSize_; }

  // The position in chunks() of the chunk that holds the data byte at
  // `uncompressedOffset`, or chunks().size() when the offset is at or
  // beyond the end of the data.
  [[nodiscard]] size_t FindChunk(uint64_t uncompressedOffset) const noexcept;

  // The same chunks and sizes, however each index keeps them.
  friend QUAZEL_EXPORT bool operator==(const ChunkIndex& a, const ChunkIndex& b);

 private:
  friend class ChunkIndexBuilder;
  friend struct ChunkIndexAccess;
  std::vector<ChunkEntry> chunks_;
  std::shared_ptr<const ListedChunks> listed_;  // when built from seek tables
  uint64_t compressedSize_ = 0;
  uint64_t uncompressedSize_ = 0;
};

// The outcome of BuildIndex or LoadIndex: the index, or why there is none.
struct IndexResult {
  ChunkIndex index;  // empty on failure
  Error err;         // none, or what stopped the index
};

// How BuildIndex reads a stream.
struct IndexOptions {
  // Check end marks as a Reader with ReaderOptions::checkEndMark does: a
  // stream part that announced an end chunk must end with one whose counts
  // match its data chunks. On by default, as for a Reader.
  bool checkEndMark = true;
  // Take the chunks of a stream part from its seek table
  // (WriterOptions::seekTable) when it ends in one that holds up, reading
  // the table (two reads at the end of the part) instead of every chunk
  // header. What is checked then, and when, is in doc/format.md ("Seek
  // table"): the table's checksums, footer and counts and the part's
  // identifier, end chunk and other non-data chunks up front; each data
  // chunk's header, lengths, preamble and checksum when a read touches it,
  // so that a chunk the table misplaces fails that read with
  // ErrIndexMismatch rather than handing out other bytes. A table that does
  // not hold up is ignored and the stream walked. Only the sequential
  // overload below never uses a table.
  bool useSeekTable = true;
};

// Builds the index of the stream `source` holds, reading only each chunk's
// header and, for a compressed chunk, its checksum and block preamble: the
// bodies are skipped. A data chunk that carries no data is read whole and
// verified here, as no read would ever touch it.
//
// Errors are those a Reader reading the same stream would meet first,
// among the ones headers and preambles show: ErrCorrupt when the stream
// does not begin with an identifier chunk, an identifier chunk is
// malformed, a data chunk is shorter than its checksum or claims more than
// 65536 bytes of data, a block preamble is invalid, or the stream ends
// inside a chunk; ErrUnsupported for a body longer than 76494 bytes or a
// reserved chunk type; the error of an empty data chunk that fails to
// verify; with IndexOptions::checkEndMark, ErrTruncated and ErrEndMismatch
// as such a Reader gives them; any error of the source, unchanged. An empty
// source is a valid, empty stream. Memory: the index itself, 32 bytes per
// data chunk.
[[nodiscard]] QUAZEL_EXPORT IndexResult BuildIndex(const PositionalSource& source,
                                                   const IndexOptions& options = {});

// The same for a stream that can only be read from start to end: `source`
// is read through once, to its end, bodies included (but not decoded).
[[nodiscard]] QUAZEL_EXPORT IndexResult BuildIndex(ByteSource& source,
                                                   const IndexOptions& options = {});

// ---------------------------------------------------------------------------
// Saving an index

// The saved form of `index`: little-endian, versioned, ending in a CRC-32C
// of everything before it; about 8 bytes per data chunk.
[[nodiscard]] QUAZEL_EXPORT std::vector<uint8_t> SaveIndex(const ChunkIndex& index);

// Reads an index saved by SaveIndex, for use with the stream in `source`.
// Nothing in `saved` is trusted: ErrIndexCorrupt when it is truncated or
// longer than its contents, fails its checksum, has another version, or
// claims chunk sizes or offsets the format does not allow; ErrIndexMismatch
// when any claim disagrees with `source`: its length, a data chunk that is
// not of the type, length or data length the index says (each one's header
// and preamble are read), or the chunks between data chunks (identifier,
// skippable and empty data chunks, walked as BuildIndex walks them) not
// being there. Errors of the source are returned unchanged.
//
// Loading reads what BuildIndex reads, but as its reads do not depend on
// each other (BuildIndex learns where a chunk is only from the one before
// it), a long index is checked by up to 8 threads at once: a saved index
// pays off where the source's reads are slow one at a time (network file
// systems, disks that seek). The source must allow reads from several
// threads, as every PositionalSource does.
[[nodiscard]] QUAZEL_EXPORT IndexResult LoadIndex(std::span<const uint8_t> saved,
                                                  const PositionalSource& source);

// ---------------------------------------------------------------------------
// Splitting

// A run of whole chunks of a stream and the decoded data it produces.
struct StreamRange {
  uint64_t compressedOffset = 0;    // where its first chunk's header starts
  uint64_t compressedLen = 0;       // its chunks' bytes, headers included
  uint64_t uncompressedOffset = 0;  // where its data starts in the decoded data
  uint64_t uncompressedLen = 0;     // its data's length

  // Field by field.
  friend bool operator==(const StreamRange&, const StreamRange&) = default;
};

// Cuts the stream of `index` into at most `k` ranges (1 <= k < 2^32) at chunk
// boundaries, each carrying about the same amount of decoded data. The
// ranges follow each other without gap or overlap and cover the whole
// stream; each starts at a data chunk (the first at the start of the
// stream) and none is empty of data, so fewer than k come back when the
// stream has fewer data chunks. A stream without data gives no range.
//
// Each range, with StreamIdentifierChunk put in front of it, is a
// complete stream of its own that decodes to the decoded data's bytes
// [uncompressedOffset, uncompressedOffset + uncompressedLen). A job
// scheduler builds (or loads) the index once, calls SplitIndex with the
// number of workers, and gives each worker one range: the worker reads
// compressedLen bytes at compressedOffset of the file, decodes them as
// identifier + range with a Reader that does not check end marks (the
// default: a range holds only part of what an end chunk counts), and
// writes its output at
// uncompressedOffset of the result, knowing its length beforehand. Errors
// (a corrupt chunk) surface in the worker whose range holds them.
[[nodiscard]] QUAZEL_EXPORT std::vector<StreamRange> SplitIndex(const ChunkIndex& index, size_t k);

// ---------------------------------------------------------------------------
// Decoding a whole stream on many threads

// How a decode by ranges ended: no error, or the error of the first chunk
// (in stream order) that failed, with its position in index.chunks() and
// the offset of its header in the stream.
struct RangeDecodeResult {
  Error err;                      // none, or the failing chunk's error
  size_t chunk = 0;               // the failing chunk's position in index.chunks()
  uint64_t compressedOffset = 0;  // the offset of its header
  // The error is that of writing the output (DecodeByRangesToFd), for the
  // run of chunks starting at `chunk`.
  bool writeFailed = false;
};

// Decodes all the data of the stream `index` describes (BuildIndex or
// LoadIndex of the same source) into dst[0, index.uncompressedSize()), on
// up to `concurrency` threads (0 or less: one per core; at most 256; the
// calling thread is one of them). The chunks are handed out in runs of consecutive
// chunks; each thread reads its run with one read, checks every chunk's
// header, lengths and preamble against the index (ErrIndexMismatch when
// one differs), and decodes and verifies each chunk straight into its
// place in dst: there is no copy through a shared buffer. Every chunk the
// index lists is checked, so a successful call gives exactly the bytes a
// Reader decoding the stream gives.
//
// Fails with the first failing chunk's error as RandomAccessReader::ReadAt
// gives it (ErrCorrupt, the unsupported-element error, ErrIndexMismatch,
// or the source's error), or, when dst is shorter than the data, with
// ErrBufferTooSmall before reading anything. Bytes of dst may have been written
// also on failure. Memory: about 1.2 MiB per thread (2.2 MiB into a file).
[[nodiscard]] QUAZEL_EXPORT RangeDecodeResult DecodeByRanges(const PositionalSource& source,
                                                             const ChunkIndex& index,
                                                             std::span<uint8_t> dst,
                                                             int concurrency = 0);

// The same from a stream in memory, read in place (no copy of the input).
[[nodiscard]] QUAZEL_EXPORT RangeDecodeResult DecodeByRanges(std::span<const uint8_t> stream,
                                                             const ChunkIndex& index,
                                                             std::span<uint8_t> dst,
                                                             int concurrency = 0);

// The same into the file descriptor `fd` (a regular file, or /dev/null),
// by positional writes: each run's data at `fdOffset` plus its offset in
// the data, written by the thread that decoded it. The file is not
// truncated or extended beyond what is written. A failing write gives an
// error holding the system's description ("quazel: pwrite: No space left
// on device"). On failure the file holds a part of the data: the caller
// removes it.
[[nodiscard]] QUAZEL_EXPORT RangeDecodeResult DecodeByRangesToFd(const PositionalSource& source,
                                                                 const ChunkIndex& index, int fd,
                                                                 uint64_t fdOffset = 0,
                                                                 int concurrency = 0);

// ---------------------------------------------------------------------------
// Positional reads

// Scratch memory for one positional read at a time: room for one chunk and
// for its decoded data, about 140 KiB, allocated by the constructor.
class QUAZEL_EXPORT ReadScratch {
 public:
  ReadScratch();
  // Moves the memory; the moved-from scratch may only be destroyed or assigned.
  ReadScratch(ReadScratch&&) noexcept;
  // Moves the memory as the move constructor does, freeing this one's.
  ReadScratch& operator=(ReadScratch&&) noexcept;
  ~ReadScratch();

 private:
  friend class RandomAccessReader;
  std::unique_ptr<uint8_t[]> chunk_;
  std::unique_ptr<uint8_t[]> decoded_;
};

// Reads the decoded data of a stream at any offset, through its index.
//
// ReadAt gives exactly the bytes a Reader decoding the whole stream would
// give at that position, reading and decoding only the chunks the range
// touches and verifying each one's header against the index and its data
// against its checksum before handing any of it out.
//
// Threads: ReadAt may be called from any number of threads at once on the
// same object. Each call borrows one ReadScratch from a pool made by the
// constructor (`concurrency` of them, at most 256; 0 or less means
// std::thread::hardware_concurrency()); a call that finds all of them in
// use waits for one. The overload that takes a ReadScratch uses the
// caller's instead and never waits; a ReadScratch must serve one call at a
// time. Neither allocates.
//
// The source must outlive the reader; the reader keeps its own copy of the
// index. Not movable or copyable (other threads may be inside ReadAt).
class QUAZEL_EXPORT RandomAccessReader {
 public:
  // A reader of `source` through `index` (BuildIndex or LoadIndex of the
  // same source), with `concurrency` scratch buffers for ReadAt calls at once.
  RandomAccessReader(const PositionalSource& source, ChunkIndex index, int concurrency = 0);
  ~RandomAccessReader();
  RandomAccessReader(const RandomAccessReader&) = delete;
  RandomAccessReader& operator=(const RandomAccessReader&) = delete;

  // The reader's copy of the index.
  [[nodiscard]] const ChunkIndex& index() const noexcept { return index_; }
  // The length of the decoded data.
  [[nodiscard]] uint64_t size() const noexcept { return index_.uncompressedSize(); }

  // Fills dst with the decoded data from `uncompressedOffset` on. Returns:
  //   * dst.size() and no error when all of it lies within the data;
  //   * fewer bytes and EndOfStream when the data ends first; 0 bytes and
  //     EndOfStream when the offset is at or beyond the end (and dst is
  //     not empty; an empty dst always gives 0 and no error);
  //   * on failure, the count of bytes before the chunk that failed (those
  //     are verified data) and the error: that of the chunk's block
  //     (ErrCorrupt or the unsupported-element error), ErrCorrupt for a
  //     checksum mismatch, ErrIndexMismatch when the chunk is not what the
  //     index says, or the source's error (ErrCorrupt when it ends early).
  // Bytes of dst past the returned count may have been written.
  [[nodiscard]] IoResult ReadAt(uint64_t uncompressedOffset, std::span<uint8_t> dst) const;
  // The same with the caller's scratch memory instead of the pool's: it
  // never waits for another call.
  [[nodiscard]] IoResult ReadAt(uint64_t uncompressedOffset, std::span<uint8_t> dst,
                                ReadScratch& scratch) const;

 private:
  struct Pool;
  [[nodiscard]] Error readChunk(const ChunkEntry& entry, size_t from, std::span<uint8_t> out,
                                ReadScratch& scratch) const;

  const PositionalSource& source_;
  const ChunkIndex index_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace quazel

#endif  // QUAZEL_INDEX_H_
