// Field: the array type of every per-cell and per-face quantity. A std::vector
// whose large blocks come straight from the system in 2 MB pages where the
// system offers them (transparent huge pages on request): a run touches tens
// of megabytes once, and with 4 kB pages the faults alone cost about a tenth
// of a second of a full-size run.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace kvar {

// Blocks below this go through operator new, aligned to a cache line.
constexpr std::size_t big_block = std::size_t(1) << 20;

void* big_allocate(std::size_t bytes);
void big_free(void* p, std::size_t bytes);

template <class T>
struct BigAlloc {
  using value_type = T;
  BigAlloc() = default;
  template <class U>
  BigAlloc(const BigAlloc<U>&) {}
  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < big_block) return static_cast<T*>(::operator new(bytes, std::align_val_t(64)));
    return static_cast<T*>(big_allocate(bytes));
  }
  void deallocate(T* p, std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < big_block)
      ::operator delete(p, std::align_val_t(64));
    else
      big_free(p, bytes);
  }
  template <class U>
  bool operator==(const BigAlloc<U>&) const { return true; }
  template <class U>
  bool operator!=(const BigAlloc<U>&) const { return false; }
};

using Field = std::vector<double, BigAlloc<double>>;

// A field to size, and its length.
struct Sizing {
  Field* f;
  std::size_t n;
};

// Sizes each field to its length, every element zero, the fields shared
// among as many threads as OMP_NUM_THREADS allows (at most 4, and one per
// 4 MB). A fresh run's memory costs most of its time outside the sweeps:
// the kernel clears every page it hands out, and on a virtual machine the
// host may have to back the page first; threads share that work. A failure
// to allocate reaches the caller as std::bad_alloc.
void size_fields(std::vector<Sizing> todo);

}  // namespace kvar
