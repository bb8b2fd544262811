/* The library's version, for C and C++ alike. CMakeLists.txt checks that
 * the project's VERSION matches these numbers. */
#ifndef QUAZEL_VERSION_H_
#define QUAZEL_VERSION_H_

#define QUAZEL_VERSION_MAJOR 0
#define QUAZEL_VERSION_MINOR 2
#define QUAZEL_VERSION_PATCH 0
#define QUAZEL_VERSION_STRING "0.2.0"
/* One number that grows with every release: 10000 * major + 100 * minor +
 * patch, for comparisons in #if. */
#define QUAZEL_VERSION_NUMBER \
  (QUAZEL_VERSION_MAJOR * 10000 + QUAZEL_VERSION_MINOR * 100 + QUAZEL_VERSION_PATCH)

#endif /* QUAZEL_VERSION_H_ */
