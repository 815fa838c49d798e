#include "state/field.h"

#include <omp.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <system_error>
#include <thread>

namespace kvar {

namespace {

constexpr std::size_t huge = std::size_t(2) << 20;

std::size_t rounded(std::size_t bytes) { return (bytes + huge - 1) / huge * huge; }

}  // namespace

void* big_allocate(std::size_t bytes) {
  // Map one huge page more than needed and keep the 2 MB-aligned part, so
  // that the system can back the block with whole huge pages.
  const std::size_t len = rounded(bytes);
  void* raw = ::mmap(nullptr, len + huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + huge - 1) / huge * huge;
  if (aligned > start) ::munmap(raw, aligned - start);
  const std::uintptr_t end = start + len + huge, used = aligned + len;
  if (end > used) ::munmap(reinterpret_cast<void*>(used), end - used);
#if defined(MADV_HUGEPAGE)
  // Huge pages where the block fills them, and over a tail of half a huge
  // page or more: a tail in small pages takes several times longer to fault
  // in and fill than the memory it saves is worth. A short tail stays in
  // small pages.
  const std::size_t whole = bytes % huge >= huge / 2 ? len : bytes / huge * huge;
  if (whole > 0) ::madvise(reinterpret_cast<void*>(aligned), whole, MADV_HUGEPAGE);
#endif
#if defined(MADV_POPULATE_WRITE)
  // The block is about to be filled: ask for all its pages at once rather
  // than fault them in one by one (a kernel without this ignores it).
  ::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_POPULATE_WRITE);
#endif
  return reinterpret_cast<void*>(aligned);
}

void big_free(void* p, std::size_t bytes) { ::munmap(p, rounded(bytes)); }

void size_fields(std::vector<Sizing> todo) {
  // Largest first, each to the thread with the fewest bytes so far.
  std::stable_sort(todo.begin(), todo.end(), [](const Sizing& a, const Sizing& b) { return a.n > b.n; });
  // A thread per 4 MB at most: small fields cost less than starting one.
  std::size_t bytes = 0;
  for (const Sizing& z : todo) bytes += z.n * sizeof(double);
  const int nt = int(std::max<std::size_t>(
      1, std::min<std::size_t>({std::size_t(std::max(1, omp_get_max_threads())), 4, todo.size(), bytes / (std::size_t(4) << 20) + 1})));
  std::vector<std::vector<Sizing>> share(static_cast<std::size_t>(nt));
  std::vector<std::size_t> load(std::size_t(nt), 0);
  for (const Sizing& z : todo) {
    const std::size_t t = std::size_t(std::min_element(load.begin(), load.end()) - load.begin());
    share[t].push_back(z);
    load[t] += z.n;
  }
  std::vector<std::exception_ptr> failed(share.size());
  auto work = [&](std::size_t t) {
    try {
      for (const Sizing& z : share[t]) z.f->assign(z.n, 0.0);
    } catch (...) {
      failed[t] = std::current_exception();
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < share.size(); ++t) {
    try {
      helpers.emplace_back(work, t);
    } catch (const std::system_error&) {  // no thread to be had: this one does that share too
      work(t);
    }
  }
  work(0);
  for (std::thread& h : helpers) h.join();
  for (const std::exception_ptr& e : failed)
    if (e) std::rethrow_exception(e);
}

}  // namespace kvar
