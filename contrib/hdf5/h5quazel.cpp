// An HDF5 filter plugin that compresses each dataset chunk with quazel.
//
// HDF5 loads it from a directory named by HDF5_PLUGIN_PATH (the build's
// hdf5-plugin/, or <prefix>/<libdir>/hdf5/plugin/ once installed) when it
// meets a dataset whose pipeline holds the filter id below, so every HDF5
// program (h5dump, h5py, ...) reads and writes such datasets without knowing
// quazel.
//
// Each chunk is stored as one block of the block format, or, for chunks too
// large for one block, as a stream of the stream format, which has no size
// limit and carries a checksum per 65536 bytes. The choice is made once per
// dataset, when it is created, from its chunk size, and recorded in the
// filter's parameters (the "client data" HDF5 keeps with the dataset):
//
//   cd_values[0]  compression level, 1 to 9 (0 means the default, 1)
//   cd_values[1]  layout: 0 choose by chunk size, 1 one block per chunk,
//                 2 one stream per chunk
//   cd_values[2]  the size of a chunk in bytes, set by the filter
//
// A writer may ask for a level and a layout; 0 (or no value) is resolved
// when the dataset is created, so files always record all three values.
//
// A chunk that does not decode, or decodes to another size than a chunk's,
// makes the filter fail, which HDF5 reports as a read error with the
// library's message on its error stack. (HDF5 takes the filter's output as
// a whole chunk, so a shorter one must never be handed back.) A block has
// no checksum: a damaged block that still follows the format's rules
// decodes to wrong bytes. The stream layout checks each 65536 bytes with a
// CRC-32C; with the block layout, HDF5's own Fletcher-32 filter gives a
// checksum. Variable-length data is refused: its chunks hold references
// into a heap, not the data (h5py adds filters as optional, so such
// chunks are stored unfiltered).
#include <H5PLextern.h>
#include <hdf5.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <string>

#include "quazel/quazel.h"

namespace {

// An id from the range HDF5 sets aside for testing (256 to 511); a
// registered id replaces it once there is one.
constexpr H5Z_filter_t kFilterId = 305;

enum Layout : unsigned { kLayoutAuto = 0, kLayoutBlock = 1, kLayoutStream = 2 };

constexpr unsigned kDefaultLevel = quazel::DefaultEncodeLevel;

void pushError(const char* function, const std::string& message) {
  H5Epush2(H5E_DEFAULT, __FILE__, function, __LINE__, H5E_ERR_CLS, H5E_PLINE, H5E_CANTFILTER, "%s",
           message.c_str());
}

// A buffer HDF5 may free, holding `size` bytes (at least one, as HDF5's
// allocator returns nothing for zero).
uint8_t* allocateForHdf5(size_t size) {
  void* p = H5allocate_memory(size == 0 ? 1 : size, false);
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  return static_cast<uint8_t*>(p);
}

// Replaces HDF5's chunk buffer by `data` (allocated by allocateForHdf5).
size_t handOver(uint8_t* data, size_t size, size_t* bufSize, void** buf) {
  H5free_memory(*buf);
  *buf = data;
  *bufSize = size == 0 ? 1 : size;
  return size;
}

size_t handOverCopy(std::span<const uint8_t> bytes, size_t* bufSize, void** buf) {
  uint8_t* out = allocateForHdf5(bytes.size());
  if (!bytes.empty()) {
    std::memcpy(out, bytes.data(), bytes.size());
  }
  return handOver(out, bytes.size(), bufSize, buf);
}

// The parameters a dataset records, with defaults for absent ones.
struct Parameters {
  unsigned level = 0;
  unsigned layout = kLayoutAuto;
  uint64_t chunkBytes = 0;  // 0: not recorded (setLocal records it for every dataset)
};

Parameters parametersOf(size_t nValues, const unsigned values[]) {
  Parameters p;
  if (nValues >= 1) {
    p.level = values[0];
  }
  if (nValues >= 2) {
    p.layout = values[1];
  }
  if (nValues >= 3) {
    p.chunkBytes = values[2];
  }
  return p;
}

size_t compressBlock(std::span<const uint8_t> src, int level, size_t* bufSize, void** buf) {
  const int64_t bound = quazel::MaxEncodedLen(static_cast<int64_t>(src.size()));
  if (bound < 0) {
    pushError(__func__, "quazel: the chunk is too large for one block; use the stream layout");
    return 0;
  }
  uint8_t* out = allocateForHdf5(static_cast<size_t>(bound));
  const size_t n =
      quazel::Encode({out, static_cast<size_t>(bound)}, src, quazel::EncodeOptions{.level = level})
          .size();
  return handOver(out, n, bufSize, buf);
}

size_t compressStream(std::span<const uint8_t> src, int level, size_t* bufSize, void** buf) {
  quazel::MemoryBuffer out;
  quazel::WriterOptions options;
  options.buffered = false;  // the whole chunk comes in one Write
  options.level = level;
  quazel::Writer writer = quazel::Writer(&out, options);
  if (quazel::IoResult r = writer.Write(src); r.err) {
    pushError(__func__, std::string(r.err.message()));
    return 0;
  }
  return handOverCopy(out.bytes(), bufSize, buf);
}

std::string sizeMismatch(uint64_t got, uint64_t expected) {
  return "quazel: the chunk decodes to " + std::to_string(got) + " bytes, not the " +
         std::to_string(expected) + " of a chunk";
}

size_t decompressBlock(std::span<const uint8_t> src, uint64_t expected, size_t* bufSize,
                       void** buf) {
  // The block must claim a chunk's size; so nothing larger is allocated.
  const quazel::DecodedLenResult claimed = quazel::DecodedLen(src);
  if (claimed.err) {
    pushError(__func__, std::string(claimed.err.message()));
    return 0;
  }
  const auto len = static_cast<size_t>(claimed.len);
  if (len != expected) {
    pushError(__func__, sizeMismatch(len, expected));
    return 0;
  }
  uint8_t* out = allocateForHdf5(len);
  const quazel::DecodeResult r = quazel::Decode({out, len}, src);
  if (r.err) {
    H5free_memory(out);
    pushError(__func__, std::string(r.err.message()));
    return 0;
  }
  return handOver(out, len, bufSize, buf);
}

// Reads the stream straight into a buffer of the chunk's size, which it
// must fill exactly.
size_t decompressStreamOfSize(quazel::Reader& reader, uint64_t expected, size_t* bufSize,
                              void** buf) {
  const auto len = static_cast<size_t>(expected);
  uint8_t* out = allocateForHdf5(len);
  size_t filled = 0;
  quazel::Error err;
  while (filled < len && !err) {
    quazel::IoResult r = reader.Read({out + filled, len - filled});
    filled += r.n;
    err = r.err;
  }
  if (!err) {
    uint8_t extra = 0;
    const quazel::IoResult r = reader.Read({&extra, 1});
    err = r.err ? r.err
                : quazel::Error::New("quazel: the chunk decodes to more than the " +
                                     std::to_string(len) + " bytes of a chunk");
  }
  if (err != quazel::EndOfStream || filled != len) {
    H5free_memory(out);
    pushError(__func__,
              err == quazel::EndOfStream ? sizeMismatch(filled, len) : std::string(err.message()));
    return 0;
  }
  return handOver(out, len, bufSize, buf);
}

size_t decompressStream(std::span<const uint8_t> src, uint64_t expected, size_t* bufSize,
                        void** buf) {
  quazel::SpanSource source(src);
  quazel::Reader reader = quazel::NewReader(&source);
  return decompressStreamOfSize(reader, expected, bufSize, buf);
}

// The filter proper: compresses `nbytes` of *buf, or decompresses them when
// H5Z_FLAG_REVERSE is set, replacing *buf. Returns the new length, or 0 on
// failure (with the reason pushed on HDF5's error stack).
size_t quazelFilter(unsigned flags, size_t nValues, const unsigned values[], size_t nbytes,
                    size_t* bufSize, void** buf) {
  const std::span<const uint8_t> src(static_cast<const uint8_t*>(*buf), nbytes);
  const Parameters p = parametersOf(nValues, values);
  if (p.chunkBytes == 0) {
    // setLocal did not run (canApply declined the dataset) or the file was
    // not written by this filter: without a chunk's size, nothing decoded
    // could be checked. Failing an optional filter's compression makes
    // HDF5 store the chunk unfiltered.
    pushError(__func__, "quazel: the filter's parameters do not give the size of a chunk");
    return 0;
  }
  const bool stream = p.layout == kLayoutStream;
  try {
    if ((flags & H5Z_FLAG_REVERSE) != 0) {
      return stream ? decompressStream(src, p.chunkBytes, bufSize, buf)
                    : decompressBlock(src, p.chunkBytes, bufSize, buf);
    }
    const int level = p.level == 0 ? quazel::DefaultEncodeLevel : static_cast<int>(p.level);
    return stream ? compressStream(src, level, bufSize, buf)
                  : compressBlock(src, level, bufSize, buf);
  } catch (const quazel::Exception& e) {
    pushError(__func__, e.what());  // an invalid level, from a file not made by setLocal
    return 0;
  } catch (const std::exception& e) {
    pushError(__func__, std::string("quazel: ") + e.what());
    return 0;
  }
}

// Any fixed-size datatype can be compressed: the filter sees only bytes.
htri_t canApply(hid_t /*dcpl*/, hid_t type, hid_t /*space*/) {
  if (H5Tdetect_class(type, H5T_VLEN) > 0 || H5Tis_variable_str(type) > 0) {
    pushError(__func__, "quazel: variable-length data cannot be compressed by this filter");
    return 0;
  }
  return 1;
}

// The bytes of one chunk of a dataset with this creation property list and
// type, or 0 when they cannot be told.
uint64_t chunkBytes(hid_t dcpl, hid_t type) {
  std::array<hsize_t, H5S_MAX_RANK> dims{};
  const int rank = H5Pget_chunk(dcpl, H5S_MAX_RANK, dims.data());
  const size_t typeSize = H5Tget_size(type);
  if (rank <= 0 || typeSize == 0) {
    return 0;
  }
  uint64_t bytes = typeSize;
  for (int i = 0; i < rank; ++i) {
    bytes *= dims[static_cast<size_t>(i)];
  }
  return bytes;
}

// Resolves the parameters for a new dataset: the level checked and made
// explicit, the layout chosen by chunk size unless the writer chose it.
herr_t setLocal(hid_t dcpl, hid_t type, hid_t /*space*/) {
  unsigned flags = 0;
  size_t nValues = 3;
  std::array<unsigned, 3> values{};
  if (H5Pget_filter_by_id2(dcpl, kFilterId, &flags, &nValues, values.data(), 0, nullptr, nullptr) <
      0) {
    return -1;
  }
  Parameters p = parametersOf(std::min(nValues, values.size()), values.data());
  if (p.level == 0) {
    p.level = kDefaultLevel;
  }
  if (p.level > static_cast<unsigned>(quazel::MaxEncodeLevel) ||
      !quazel::IsValidEncodeLevel(static_cast<int>(p.level))) {
    pushError(__func__, "quazel: level must be 1 to 9 (or 0 for the default)");
    return -1;
  }
  const uint64_t bytes = chunkBytes(dcpl, type);
  if (bytes == 0 || bytes > UINT32_MAX) {
    pushError(__func__, "quazel: cannot tell the size of a chunk");
    return -1;
  }
  if (p.layout == kLayoutAuto) {
    p.layout =
        bytes > static_cast<uint64_t>(quazel::MaxEncodeInputLen) ? kLayoutStream : kLayoutBlock;
  }
  if (p.layout != kLayoutBlock && p.layout != kLayoutStream) {
    pushError(__func__, "quazel: layout must be 0 (by chunk size), 1 (block) or 2 (stream)");
    return -1;
  }
  const std::array<unsigned, 3> resolved{p.level, p.layout, static_cast<unsigned>(bytes)};
  return H5Pmodify_filter(dcpl, kFilterId, flags, resolved.size(), resolved.data());
}

const H5Z_class2_t kFilterClass = {
    H5Z_CLASS_T_VERS,
    kFilterId,
    1,  // the filter encodes
    1,  // the filter decodes
    "quazel",
    canApply,
    setLocal,
    quazelFilter,
};

}  // namespace

extern "C" {

H5PL_type_t H5PLget_plugin_type(void) { return H5PL_TYPE_FILTER; }

const void* H5PLget_plugin_info(void) { return &kFilterClass; }

}  // extern "C"
