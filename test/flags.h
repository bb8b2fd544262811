#include <gflags/gflags.h>
DECLARE_bool(download);
