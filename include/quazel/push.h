// Push coders, for event loops and non-blocking I/O.
//
// Reader and Writer pull from a source and push into a sink, so a program
// that learns of input only when it arrives (a non-blocking socket, an
// event loop, a binding to another language) cannot use them. The push
// coders turn the roles around: the caller hands in whatever input it has
// and gets back whatever output is ready, in buffers of its own, and never
// waits. They frame and verify chunks with the very code behind Reader and
// Writer, so they produce the same bytes, the same chunk boundaries and
// checksums, and the same errors, and their errors stick the same way.
// Memory is fixed: each allocates its buffers once, at construction. Each
// belongs to one caller at a time and starts no threads.
//
// Every call returns a StreamStep: how many bytes of `in` it took (the
// caller hands the rest in again later), how many bytes it wrote to the
// front of `out`, and an error. A call with room in `out` and bytes in `in`
// always makes progress, unless it fails.
#ifndef QUAZEL_PUSH_H_
#define QUAZEL_PUSH_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "quazel/errors.h"
#include "quazel/export.h"
#include "quazel/stream.h"

namespace quazel {

// What one call of a push coder did.
struct StreamStep {
  size_t consumed = 0;  // bytes of the input taken
  size_t produced = 0;  // bytes written to the front of the output
  Error err;            // sticky; none while all is well
};

// Encodes data pushed into it as a stream.
//
//     quazel::StreamEncoder enc;
//     for (each piece of input) {
//       std::span<const uint8_t> in = piece;
//       while (!in.empty()) {
//         auto step = enc.Encode(in, out);       // out: a buffer of any size
//         send(out.first(step.produced));
//         in = in.subspan(step.consumed);
//       }
//     }
//     do {
//       auto step = enc.Finish(out);
//       send(out.first(step.produced));
//     } while (enc.Pending() > 0);
//
// Chunks: the input is cut every 65536 bytes and at each Flush (and at
// Finish), however it is split into Encode calls. So the bytes produced
// between two flushes are exactly what an unbuffered Writer writes for one
// Write of the same bytes, and the whole output equals a Writer's for one
// Write per stretch between flushes followed by Close. Each chunk is stored
// compressed or as is by the Writer's rule, and the identifier (and, with
// WriterOptions::endMark, the announcement) goes in front of the first
// chunk. An encoder given nothing produces nothing, not even an identifier
// (except with endMark or seekTable, see there). With seekTable, Finish
// hands out the seek table last, after the end chunk.
//
// Memory: 65536 bytes of input buffer and 76512 bytes for one chunk (and,
// with seekTable, the table: about 4 bytes per chunk). Input
// is taken only while no output waits to be handed out, so at most one
// chunk is ever held.
class QUAZEL_EXPORT StreamEncoder {
 public:
  // `options.level`, `options.endMark` and `options.seekTable` apply; `buffered` and
  // `concurrency` do not (the encoder always gathers whole chunks, on the
  // caller's thread). Throws quazel::Exception carrying ErrInvalidLevel for
  // a level outside MinEncodeLevel to MaxEncodeLevel.
  explicit StreamEncoder(const WriterOptions& options = {});
  ~StreamEncoder();
  // Moves the encoder's state; the moved-from one may only be destroyed or assigned.
  StreamEncoder(StreamEncoder&&) noexcept;
  // Moves the state as the move constructor does.
  StreamEncoder& operator=(StreamEncoder&&) noexcept;

  // Takes bytes of `in` and writes stream bytes that are ready into `out`.
  // Stops taking input when a chunk's output does not fit into `out`; what
  // is left of it comes out first on the next call.
  [[nodiscard]] StreamStep Encode(std::span<const uint8_t> in, std::span<uint8_t> out);

  // Makes the bytes taken so far a chunk of their own and writes out what
  // fits. Call again, with fresh room, until Pending() is 0; only then has
  // everything taken so far come out.
  [[nodiscard]] StreamStep Flush(std::span<uint8_t> out);

  // Flushes and ends the stream (with endMark, writing the end chunk). Call
  // again until Pending() is 0; from then on every call fails with
  // ErrClosed until Reset.
  [[nodiscard]] StreamStep Finish(std::span<uint8_t> out);

  // Output bytes that are ready but not yet handed out, or that a Flush or
  // Finish has yet to produce.
  [[nodiscard]] size_t Pending() const noexcept;

  // Starts a new stream: drops whatever input and output is waiting.
  void Reset() noexcept;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Decodes a stream pushed into it.
//
//     quazel::StreamDecoder dec;
//     on_input(bytes):
//       while (!bytes.empty() || dec.Pending() > 0) {
//         auto step = dec.Decode(bytes, out);
//         if (step.err) fail(step.err);
//         deliver(out.first(step.produced));
//         bytes = bytes.subspan(step.consumed);
//       }
//     on_end_of_input:
//       if (Error err = dec.Finish()) fail(err);   // truncated or corrupt
//
// Data is handed out only once its whole chunk has arrived and has been
// verified; the errors are the Reader's, decided in the Reader's order.
// Concatenated streams decode as one. Memory: one chunk body (76494 bytes)
// and one chunk's data (65536 bytes). Input is taken only while no decoded
// data waits to be handed out. A chunk body that arrives whole in one call
// is read where it lies in `in`, and a chunk's data that fits in the room
// left in `out` is decoded straight into it: with room for whole chunks
// and whole chunks per call, nothing is copied but stored chunks' data.
class QUAZEL_EXPORT StreamDecoder {
 public:
  // `options.checkEndMark` applies; `concurrency` does not.
  explicit StreamDecoder(const ReaderOptions& options = {});
  ~StreamDecoder();
  // Moves the decoder's state; the moved-from one may only be destroyed or assigned.
  StreamDecoder(StreamDecoder&&) noexcept;
  // Moves the state as the move constructor does.
  StreamDecoder& operator=(StreamDecoder&&) noexcept;

  // Takes bytes of `in` and writes the verified data that is ready into
  // `out`. On an error (which then comes back from every later call),
  // `consumed` counts the input taken up to the point of failure and
  // `produced` the data of the chunks verified before it.
  [[nodiscard]] StreamStep Decode(std::span<const uint8_t> in, std::span<uint8_t> out);

  // Verified data not yet handed out.
  [[nodiscard]] size_t Pending() const noexcept;

  // True when the input taken so far ends exactly between two chunks (and
  // no error was met): the input could end here. Data may still be pending.
  [[nodiscard]] bool AtChunkBoundary() const noexcept;

  // Tells the decoder that the input has ended. Returns none at a clean end
  // (where a Reader would report EndOfStream); ErrCorrupt when the input
  // ended inside a chunk; ErrTruncated (with ReaderOptions::checkEndMark)
  // when the stream announced an end chunk it did not have; or the error
  // met before. An error is kept, as any other.
  [[nodiscard]] Error Finish();

  // As Reader::Position, with offsets counted in the input taken.
  [[nodiscard]] ReaderPosition Position() const noexcept;

  // Starts a new input: drops partial chunks, pending data and the error.
  void Reset() noexcept;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quazel

#endif  // QUAZEL_PUSH_H_
