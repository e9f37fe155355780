// A counting allocator for LD_PRELOAD: every malloc, calloc, realloc, aligned allocation and
// free of the process counts into a file shared with the benchmark, which reads the counters
// before and after a load. operator new and delete are defined here too, on malloc and free:
// an allocator linked into the program would otherwise take them past the count.
//
//   gcc -O2 -shared -fPIC -o alloccount.so bench/alloccount.c
//   HW_ALLOC_COUNTS=/tmp/counts LD_PRELOAD=./alloccount.so hopwarden ...
//
// The file holds three little-endian 64-bit counters: allocations, frees, bytes asked for.
// The calls go on to glibc's own allocator (__libc_*), so no symbol lookup is needed at start.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);
extern void __libc_free(void*);

static uint64_t early[3];
static uint64_t* counts = early;

__attribute__((constructor)) static void open_counts(void) {
  const char* path = getenv("HW_ALLOC_COUNTS");
  if (!path || !*path) return;
  int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (ftruncate(fd, sizeof early) == 0) {
    void* m = mmap(NULL, sizeof early, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m != MAP_FAILED) {
      memcpy(m, early, sizeof early);
      counts = m;
    }
  }
  close(fd);
}

static inline void count(int k, uint64_t n) { __atomic_fetch_add(&counts[k], n, __ATOMIC_RELAXED); }

void* malloc(size_t n) {
  count(0, 1);
  count(2, n);
  return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
  count(0, 1);
  count(2, a * b);
  return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
  if (!p) count(0, 1);
  else if (n == 0) count(1, 1);
  count(2, n);
  return __libc_realloc(p, n);
}
void free(void* p) {
  if (p) count(1, 1);
  __libc_free(p);
}
void* memalign(size_t a, size_t n) {
  count(0, 1);
  count(2, n);
  return __libc_memalign(a, n);
}
void* aligned_alloc(size_t a, size_t n) { return memalign(a, n); }
int posix_memalign(void** out, size_t a, size_t n) {
  void* p = memalign(a, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
void* valloc(size_t n) { return memalign((size_t)sysconf(_SC_PAGESIZE), n); }

// operator new and delete (the Itanium C++ names), on the counted calls above.
void* _Znwm(size_t n) { return malloc(n ? n : 1); }
void* _Znam(size_t n) { return malloc(n ? n : 1); }
void* _ZnwmRKSt9nothrow_t(size_t n, const void* t) { (void)t; return malloc(n ? n : 1); }
void* _ZnamRKSt9nothrow_t(size_t n, const void* t) { (void)t; return malloc(n ? n : 1); }
void* _ZnwmSt11align_val_t(size_t n, size_t a) { return memalign(a, n ? n : 1); }
void* _ZnamSt11align_val_t(size_t n, size_t a) { return memalign(a, n ? n : 1); }
void _ZdlPv(void* p) { free(p); }
void _ZdaPv(void* p) { free(p); }
void _ZdlPvm(void* p, size_t n) { (void)n; free(p); }
void _ZdaPvm(void* p, size_t n) { (void)n; free(p); }
void _ZdlPvRKSt9nothrow_t(void* p, const void* t) { (void)t; free(p); }
void _ZdaPvRKSt9nothrow_t(void* p, const void* t) { (void)t; free(p); }
void _ZdlPvSt11align_val_t(void* p, size_t a) { (void)a; free(p); }
void _ZdaPvSt11align_val_t(void* p, size_t a) { (void)a; free(p); }
void _ZdlPvmSt11align_val_t(void* p, size_t n, size_t a) { (void)n; (void)a; free(p); }
void _ZdaPvmSt11align_val_t(void* p, size_t n, size_t a) { (void)n; (void)a; free(p); }
