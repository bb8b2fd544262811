// The quazel stream format: Reader and Writer. (Being written.)
#ifndef QUAZEL_STREAM_H_
#define QUAZEL_STREAM_H_

#include "quazel/block.h"
#include "quazel/io.h"

#endif  // QUAZEL_STREAM_H_
