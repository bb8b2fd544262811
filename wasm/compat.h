// Included before every source of the WebAssembly build: what the C++20
// standard library of emscripten's release in Debian (LLVM 14's libc++)
// does not have yet.
#ifndef QUAZEL_WASM_COMPAT_H_
#define QUAZEL_WASM_COMPAT_H_

#include <memory>
#include <type_traits>

#if !defined(__cpp_lib_smart_ptr_for_overwrite)
namespace std {
// As the standard's: the array's elements are default-initialized.
template <class T>
requires is_unbounded_array_v<T> unique_ptr<T> make_unique_for_overwrite(size_t n) {
  return unique_ptr<T>(new remove_extent_t<T>[n]);
}
template <class T>
requires(!is_array_v<T>) unique_ptr<T> make_unique_for_overwrite() { return unique_ptr<T>(new T); }
}  // namespace std
#endif

#endif  // QUAZEL_WASM_COMPAT_H_
