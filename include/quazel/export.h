// QUAZEL_EXPORT marks what the shared library exports: the public classes,
// functions and error values. The library is built with hidden visibility,
// so nothing else (its internals) is visible outside it. Usable from C.
#ifndef QUAZEL_EXPORT_H_
#define QUAZEL_EXPORT_H_

#if defined(__GNUC__) || defined(__clang__)
#define QUAZEL_EXPORT __attribute__((visibility("default")))
#else
#define QUAZEL_EXPORT
#endif

#endif /* QUAZEL_EXPORT_H_ */
