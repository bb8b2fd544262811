// Counts what the process allocates through operator new, so tests can
// show that a code path allocates nothing (or nothing large).
#ifndef QUAZEL_TEST_UNIT_ALLOC_COUNTER_H_
#define QUAZEL_TEST_UNIT_ALLOC_COUNTER_H_

#include <cstddef>

namespace alloc_counter {

struct Snapshot {
  size_t calls;
  size_t bytes;
  size_t largest;
};

// Totals since the start of the process (all threads).
Snapshot Now();

// Allocations made between construction and Calls()/Largest().
class Scope {
 public:
  Scope() : start_(Now()) {}
  size_t Calls() const { return Now().calls - start_.calls; }
  size_t Bytes() const { return Now().bytes - start_.bytes; }

 private:
  Snapshot start_;
};

// The largest single request seen since the last Reset.
void ResetLargest();
size_t Largest();

}  // namespace alloc_counter

#endif  // QUAZEL_TEST_UNIT_ALLOC_COUNTER_H_
