// Test support, never installed: a library the tests preload (LD_PRELOAD)
// into a child interpreter to make chosen calls of operator new fail, and
// chosen calls of mmap, to make madvise refuse huge pages, and to count the
// calls of the C library's allocation functions.
//
// It defines every replaceable form of operator new: the plain and array
// forms, each throwing and nothrow, each with and without an alignment.  Each
// counts the call and then either fails (throws std::bad_alloc, or returns
// null for a nothrow form) or forwards to the definition it hides, the next
// one in the process's symbol lookup order: the C++ library's (libstdc++ or
// libc++, linked as a shared library, with glibc or musl alike), or the
// sanitizer runtime's in a sanitized run.  So every block still comes from the
// allocator whose operator delete gives it back, and the operator delete forms
// need no replacing (the sanitizer's check that new and delete forms match
// still holds).  An operator new that calls another one (libstdc++'s array
// forms call the plain ones, its nothrow forms the throwing ones) is counted
// once.
//
// It defines the C allocation functions too (malloc, calloc, realloc,
// aligned_alloc, posix_memalign, memalign, valloc, and free and
// malloc_usable_size, which must know every block the others hand out): each
// forwards to the next definition in the lookup order, counting the call while
// the count is armed.  A call that the C library's own allocation functions
// make of another (musl's calloc calls malloc, its posix_memalign calls
// aligned_alloc) is counted once.  The whole family is replaced, as musl asks
// of a replacement malloc: where malloc is replaced and aligned_alloc is not,
// musl's aligned_alloc refuses every request.  The next definitions are looked
// up with dlsym on the first call of any of them; the calls dlsym itself makes
// meanwhile (glibc's may call calloc) are served from a static buffer, which
// free and realloc recognise.
//
// Driven through ctypes:
//   kesp_failing_new_arm(start, stop)  counts calls from 0; calls numbered
//                                      start to stop - 1 fail (stop 0: every
//                                      one from start on)
//   kesp_failing_new_disarm()          stops failing and counting; returns the
//                                      number of calls counted since arming
//   kesp_failing_mmap_arm(start, stop) the same for the process's calls of
//   kesp_failing_mmap_disarm()         mmap (the C library's own allocator
//                                      maps through an internal name, so
//                                      these are the module's and the
//                                      interpreter's); a failing call
//                                      returns MAP_FAILED with ENOMEM
//   kesp_refuse_huge_pages(refuse)     while refuse is not 0, madvise with
//                                      MADV_HUGEPAGE fails with EINVAL, as
//                                      where transparent huge pages are not
//                                      built into the kernel
//   kesp_allocations_start()           counts the calls of the C allocation
//                                      functions from 0 (never fails them)
//   kesp_allocations_read()            the number counted since the start
//   kesp_allocations_stop()            stops counting; returns that number
//   kesp_stack_pointer()               the calling thread's stack address
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace {

// Which calls fail: those numbered start to stop - 1 (stop 0: every one
// from start on) of the calls counted since arming.
struct Failing {
  std::atomic<bool> armed{false};
  std::atomic<long> calls{0};
  std::atomic<long> start{0};
  std::atomic<long> stop{0};

  // Whether this call must fail; counts it.
  bool fails() {
    if (!armed.load(std::memory_order_acquire)) return false;
    const long n = calls.fetch_add(1, std::memory_order_relaxed);
    const long last = stop.load(std::memory_order_relaxed);
    return n >= start.load(std::memory_order_relaxed) && (last == 0 || n < last);
  }
  void arm(long first, long last) {
    armed.store(false, std::memory_order_release);
    calls.store(0, std::memory_order_relaxed);
    start.store(first, std::memory_order_relaxed);
    stop.store(last, std::memory_order_relaxed);
    armed.store(true, std::memory_order_release);
  }
  long disarm() {
    armed.store(false, std::memory_order_release);
    return calls.load(std::memory_order_relaxed);
  }
};

Failing g_new;
Failing g_mmap;
std::atomic<bool> g_refuse_huge_pages{false};

// Set while a forwarded call runs on this thread: what it calls is its own
// business, neither counted nor failed.
thread_local bool t_forwarding = false;

// Whether this call of operator new must fail; counts it.
bool injected_failure() { return !t_forwarding && g_new.fails(); }

template <class Function>
Function hidden_definition(const char* symbol) {
  void* found = dlsym(RTLD_NEXT, symbol);
  if (!found) {
    std::fprintf(stderr, "failing_new: no definition of %s to forward to\n", symbol);
    std::abort();
  }
  return reinterpret_cast<Function>(found);
}

template <class Next, class... Args>
void* forward(Next next, Args... args) {
  const bool outer = std::exchange(t_forwarding, true);
  struct Restore {
    bool value;
    ~Restore() { t_forwarding = value; }
  } restore{outer};
  return next(args...);
}

template <class Next, class... Args>
void* throwing_new(Next next, Args... args) {
  if (injected_failure()) throw std::bad_alloc();
  return forward(next, args...);
}

template <class Next, class... Args>
void* nothrow_new(Next next, Args... args) noexcept {
  if (injected_failure()) return nullptr;
  return forward(next, args...);
}

using Plain = void* (*)(std::size_t);
using PlainNothrow = void* (*)(std::size_t, const std::nothrow_t&);
using Aligned = void* (*)(std::size_t, std::align_val_t);
using AlignedNothrow = void* (*)(std::size_t, std::align_val_t, const std::nothrow_t&);
using Mmap = void* (*)(void*, std::size_t, int, int, int, off_t);
using Madvise = int (*)(void*, std::size_t, int);

// Counts a call of mmap, and fails it (MAP_FAILED with ENOMEM) or forwards it.
void* counted_mmap(Mmap next, void* address, std::size_t length, int protection, int flags, int fd,
                   off_t offset) {
  if (g_mmap.fails()) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return next(address, length, protection, flags, fd, offset);
}

// The counted calls of the C allocation functions.
struct Counting {
  std::atomic<bool> armed{false};
  std::atomic<long> calls{0};
};

Counting g_allocations;

// Set while a counted call of an allocation function runs on this thread: the
// calls it makes of the others are part of it.  Initial-exec, so that reading
// it never calls the allocator (the library is loaded at start-up, by
// LD_PRELOAD, where that model is allowed).
[[gnu::tls_model("initial-exec")]] thread_local bool t_allocating = false;

// Counts the call if the count is armed and the call is not made by another
// counted one, and forwards it.
template <class Next, class... Args>
auto counted(Next next, Args... args) {
  if (!g_allocations.armed.load(std::memory_order_relaxed) || t_allocating) return next(args...);
  g_allocations.calls.fetch_add(1, std::memory_order_relaxed);
  t_allocating = true;
  const auto result = next(args...);
  t_allocating = false;
  return result;
}

using Malloc = void* (*)(std::size_t);
using Calloc = void* (*)(std::size_t, std::size_t);
using Realloc = void* (*)(void*, std::size_t);
using Free = void (*)(void*);
using Memalign = void* (*)(std::size_t, std::size_t);
using PosixMemalign = int (*)(void**, std::size_t, std::size_t);
using UsableSize = std::size_t (*)(void*);

// The definitions the C allocation functions here hide.
struct Allocator {
  Malloc malloc;
  Calloc calloc;
  Realloc realloc;
  Free free;
  Memalign aligned_alloc;
  PosixMemalign posix_memalign;
  Memalign memalign;
  Malloc valloc;
  UsableSize malloc_usable_size;
};

Allocator g_next{};
enum : int { kUnresolved, kResolving, kResolved };
std::atomic<int> g_next_state{kUnresolved};

// The hidden definitions, looked up on the first call; null while they are
// being looked up (by this thread, whose dlsym may allocate, or at start-up
// by another).
const Allocator* next_allocator() {
  int state = g_next_state.load(std::memory_order_acquire);
  if (state == kResolved) [[likely]]
    return &g_next;
  if (!g_next_state.compare_exchange_strong(state, kResolving, std::memory_order_acq_rel)) {
    return state == kResolved ? &g_next : nullptr;
  }
  g_next.malloc = hidden_definition<Malloc>("malloc");
  g_next.calloc = hidden_definition<Calloc>("calloc");
  g_next.realloc = hidden_definition<Realloc>("realloc");
  g_next.free = hidden_definition<Free>("free");
  g_next.aligned_alloc = hidden_definition<Memalign>("aligned_alloc");
  g_next.posix_memalign = hidden_definition<PosixMemalign>("posix_memalign");
  g_next.memalign = hidden_definition<Memalign>("memalign");
  g_next.valloc = hidden_definition<Malloc>("valloc");
  g_next.malloc_usable_size = hidden_definition<UsableSize>("malloc_usable_size");
  g_next_state.store(kResolved, std::memory_order_release);
  return &g_next;
}

// The blocks handed out while the hidden definitions are looked up: taken in
// turn from a static buffer, each after its size, and never given back.
constexpr std::size_t kEarlyBytes = 64 * 1024;
constexpr std::size_t kEarlyHeader = 16;
alignas(kEarlyHeader) unsigned char g_early[kEarlyBytes];
std::atomic<std::size_t> g_early_used{0};

bool is_early(const void* block) {
  const auto at = reinterpret_cast<std::uintptr_t>(block);
  const auto first = reinterpret_cast<std::uintptr_t>(g_early);
  return at >= first && at < first + kEarlyBytes;
}

void* early_block(std::size_t size, std::size_t alignment) {
  alignment = std::max(alignment, kEarlyHeader);
  std::size_t used = g_early_used.load(std::memory_order_relaxed);
  for (;;) {
    const std::size_t start = (used + kEarlyHeader + alignment - 1) / alignment * alignment;
    if (start > kEarlyBytes || size > kEarlyBytes - start) {
      errno = ENOMEM;
      return nullptr;
    }
    if (g_early_used.compare_exchange_weak(used, start + size, std::memory_order_relaxed)) {
      std::memcpy(g_early + start - sizeof size, &size, sizeof size);
      return g_early + start;
    }
  }
}

std::size_t early_size(const void* block) {
  std::size_t size;
  std::memcpy(&size, static_cast<const unsigned char*>(block) - sizeof size, sizeof size);
  return size;
}

// realloc of an early block: a new block of the hidden malloc (or an early
// one), with the old contents.
void* move_early(const Allocator* next, void* block, std::size_t size) {
  void* moved = next ? next->malloc(size) : early_block(size, 1);
  if (moved) std::memcpy(moved, block, std::min(size, early_size(block)));
  return moved;
}

}  // namespace

void* operator new(std::size_t size) {
  static const auto next = hidden_definition<Plain>("_Znwm");
  return throwing_new(next, size);
}

void* operator new[](std::size_t size) {
  static const auto next = hidden_definition<Plain>("_Znam");
  return throwing_new(next, size);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  static const auto next = hidden_definition<PlainNothrow>("_ZnwmRKSt9nothrow_t");
  return nothrow_new(next, size, std::nothrow);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  static const auto next = hidden_definition<PlainNothrow>("_ZnamRKSt9nothrow_t");
  return nothrow_new(next, size, std::nothrow);
}

void* operator new(std::size_t size, std::align_val_t alignment) {
  static const auto next = hidden_definition<Aligned>("_ZnwmSt11align_val_t");
  return throwing_new(next, size, alignment);
}

void* operator new[](std::size_t size, std::align_val_t alignment) {
  static const auto next = hidden_definition<Aligned>("_ZnamSt11align_val_t");
  return throwing_new(next, size, alignment);
}

void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  static const auto next = hidden_definition<AlignedNothrow>("_ZnwmSt11align_val_tRKSt9nothrow_t");
  return nothrow_new(next, size, alignment, std::nothrow);
}

void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  static const auto next = hidden_definition<AlignedNothrow>("_ZnamSt11align_val_tRKSt9nothrow_t");
  return nothrow_new(next, size, alignment, std::nothrow);
}

extern "C" {

// On glibc, code built with 64-bit file offsets (the interpreter and the
// module: the interpreter's pyconfig.h asks for them) calls mmap by the
// symbol mmap64; musl has mmap alone, and its headers may make the name
// mmap64 a macro for mmap.  So the second definition is named by its symbol,
// and it forwards to the C library's mmap64 where there is one, else to mmap.
void* mmap64_symbol(void* address, std::size_t length, int protection, int flags, int fd,
                    off_t offset) __asm__("mmap64");

__attribute__((visibility("default"))) void* mmap(void* address, std::size_t length, int protection,
                                                  int flags, int fd, off_t offset) {
  static const auto next = hidden_definition<Mmap>("mmap");
  return counted_mmap(next, address, length, protection, flags, fd, offset);
}

__attribute__((visibility("default"))) void* mmap64_symbol(void* address, std::size_t length,
                                                           int protection, int flags, int fd,
                                                           off_t offset) {
  static const auto next = [] {
    void* found = dlsym(RTLD_NEXT, "mmap64");
    return found ? reinterpret_cast<Mmap>(found) : hidden_definition<Mmap>("mmap");
  }();
  return counted_mmap(next, address, length, protection, flags, fd, offset);
}

__attribute__((visibility("default"))) int madvise(void* address, std::size_t length, int advice) {
  static const auto next = hidden_definition<Madvise>("madvise");
  if (advice == MADV_HUGEPAGE && g_refuse_huge_pages.load(std::memory_order_acquire)) {
    errno = EINVAL;
    return -1;
  }
  return next(address, length, advice);
}

__attribute__((visibility("default"))) void kesp_failing_new_arm(long start, long stop) {
  g_new.arm(start, stop);
}

__attribute__((visibility("default"))) long kesp_failing_new_disarm() { return g_new.disarm(); }

__attribute__((visibility("default"))) void kesp_failing_mmap_arm(long start, long stop) {
  g_mmap.arm(start, stop);
}

__attribute__((visibility("default"))) long kesp_failing_mmap_disarm() { return g_mmap.disarm(); }

// The address of this function's frame: where the calling thread's stack
// is at the moment of the call, for the tests that measure how much stack a
// call takes.
__attribute__((visibility("default"), noinline)) void* kesp_stack_pointer() {
  return __builtin_frame_address(0);
}

__attribute__((visibility("default"))) void kesp_refuse_huge_pages(int refuse) {
  g_refuse_huge_pages.store(refuse != 0, std::memory_order_release);
}

// The C allocation functions, named by their symbols: the C library's headers
// declare them with exception specifications that differ between glibc and
// musl.
void* counting_malloc(std::size_t size) __asm__("malloc");
void* counting_calloc(std::size_t count, std::size_t size) __asm__("calloc");
void* counting_realloc(void* block, std::size_t size) __asm__("realloc");
void counting_free(void* block) __asm__("free");
void* counting_aligned_alloc(std::size_t alignment, std::size_t size) __asm__("aligned_alloc");
int counting_posix_memalign(void** block, std::size_t alignment,
                            std::size_t size) __asm__("posix_memalign");
void* counting_memalign(std::size_t alignment, std::size_t size) __asm__("memalign");
void* counting_valloc(std::size_t size) __asm__("valloc");
std::size_t counting_malloc_usable_size(void* block) __asm__("malloc_usable_size");

__attribute__((visibility("default"))) void* counting_malloc(std::size_t size) {
  const Allocator* next = next_allocator();
  if (!next) return early_block(size, 1);
  return counted(next->malloc, size);
}

__attribute__((visibility("default"))) void* counting_calloc(std::size_t count, std::size_t size) {
  const Allocator* next = next_allocator();
  if (next) return counted(next->calloc, count, size);
  if (size && count > SIZE_MAX / size) {
    errno = ENOMEM;
    return nullptr;
  }
  return early_block(count * size, 1);  // zeroed: static, and never handed out twice
}

__attribute__((visibility("default"))) void* counting_realloc(void* block, std::size_t size) {
  const Allocator* next = next_allocator();
  if (block && is_early(block)) return counted(move_early, next, block, size);
  if (!next) return early_block(size, 1);  // block is null: the C library's blocks come later
  return counted(next->realloc, block, size);
}

__attribute__((visibility("default"))) void counting_free(void* block) {
  if (!block || is_early(block)) return;
  if (const Allocator* next = next_allocator()) next->free(block);
}

__attribute__((visibility("default"))) void* counting_aligned_alloc(std::size_t alignment,
                                                                    std::size_t size) {
  const Allocator* next = next_allocator();
  if (!next) return early_block(size, alignment);
  return counted(next->aligned_alloc, alignment, size);
}

__attribute__((visibility("default"))) int counting_posix_memalign(void** block,
                                                                   std::size_t alignment,
                                                                   std::size_t size) {
  const Allocator* next = next_allocator();
  if (next) return counted(next->posix_memalign, block, alignment, size);
  void* early = early_block(size, alignment);
  if (!early) return ENOMEM;
  *block = early;
  return 0;
}

__attribute__((visibility("default"))) void* counting_memalign(std::size_t alignment,
                                                               std::size_t size) {
  const Allocator* next = next_allocator();
  if (!next) return early_block(size, alignment);
  return counted(next->memalign, alignment, size);
}

__attribute__((visibility("default"))) void* counting_valloc(std::size_t size) {
  const Allocator* next = next_allocator();
  if (!next) return early_block(size, 4096);
  return counted(next->valloc, size);
}

__attribute__((visibility("default"))) std::size_t counting_malloc_usable_size(void* block) {
  if (!block) return 0;
  if (is_early(block)) return early_size(block);
  const Allocator* next = next_allocator();
  return next ? next->malloc_usable_size(block) : 0;
}

__attribute__((visibility("default"))) void kesp_allocations_start() {
  g_allocations.armed.store(false, std::memory_order_relaxed);
  g_allocations.calls.store(0, std::memory_order_relaxed);
  g_allocations.armed.store(true, std::memory_order_release);
}

__attribute__((visibility("default"))) long kesp_allocations_read() {
  return g_allocations.calls.load(std::memory_order_relaxed);
}

__attribute__((visibility("default"))) long kesp_allocations_stop() {
  g_allocations.armed.store(false, std::memory_order_release);
  return g_allocations.calls.load(std::memory_order_relaxed);
}
}
