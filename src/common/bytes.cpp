// The result buffer of the block operations.
#include <memory>

#include "quazel/block.h"

namespace quazel {

Bytes Bytes::Allocate(size_t size) {
  // The decoder and encoder write every byte they return, so the buffer
  // need not be zeroed first.
  auto owned = std::make_unique_for_overwrite<uint8_t[]>(size);
  uint8_t* data = owned.get();
  return Bytes(data, size, std::move(owned));
}

}  // namespace quazel
