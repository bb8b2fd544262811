/*
 * Holds the single definition behind the download flag's declaration in flags.h.
 */
#include "flags.h"

DEFINE_bool(download, false, "If true, download any missing files before running benchmarks");
