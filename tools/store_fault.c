/* Read faults of a store's table files, for the whole-process tests of a node whose disk fails.
 *
 *   LD_PRELOAD=libtesmir_store_fault.so TESMIR_STORE_FAULT_FILE=/tmp/x/fail tesmir-node ...
 *   ... TESMIR_STORE_FAULT_THREADS='tesmir-node' ...   (the main thread: a node's apply loop)
 *
 * While the control file exists, every read of a file whose name ends in ".sst" (pread, read and
 * their vector forms, on a descriptor the process opened by that name) fails with EIO, as a disk
 * that has gone bad does; once it is removed, the reads go through again. Nothing else is
 * touched: other files, writes, and the table files' opening and closing. Unset, the variable
 * means no faults.
 *
 * TESMIR_STORE_FAULT_THREADS, when set, is a shell pattern (fnmatch) of thread names: only a read
 * made on a thread whose name matches it fails, and every other thread's reads go through. A
 * node's RPC is then served while its apply loop meets the fault. Unset or empty, every thread's
 * reads fail. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#define FD_SLOTS 65536
static unsigned char g_table_fd[FD_SLOTS / 8]; /* descriptors opened on a table file */
static const char* g_control;
static const char* g_threads; /* the names of the threads whose reads fail; NULL: all */
static int g_resolved;

static int (*real_open)(const char*, int, ...);
static int (*real_open64)(const char*, int, ...);
static int (*real_openat)(int, const char*, int, ...);
static int (*real_openat64)(int, const char*, int, ...);
static int (*real_close)(int);
static ssize_t (*real_read)(int, void*, size_t);
static ssize_t (*real_pread)(int, void*, size_t, off_t);
static ssize_t (*real_pread64)(int, void*, size_t, off64_t);
static ssize_t (*real_readv)(int, const struct iovec*, int);
static ssize_t (*real_preadv)(int, const struct iovec*, int, off_t);
static ssize_t (*real_preadv64)(int, const struct iovec*, int, off64_t);
static ssize_t (*real_preadv2)(int, const struct iovec*, int, off_t, int);

__attribute__((constructor)) static void resolve(void) {
  if (g_resolved) return;
  real_open = dlsym(RTLD_NEXT, "open");
  real_open64 = dlsym(RTLD_NEXT, "open64");
  real_openat = dlsym(RTLD_NEXT, "openat");
  real_openat64 = dlsym(RTLD_NEXT, "openat64");
  real_close = dlsym(RTLD_NEXT, "close");
  real_read = dlsym(RTLD_NEXT, "read");
  real_pread = dlsym(RTLD_NEXT, "pread");
  real_pread64 = dlsym(RTLD_NEXT, "pread64");
  real_readv = dlsym(RTLD_NEXT, "readv");
  real_preadv = dlsym(RTLD_NEXT, "preadv");
  real_preadv64 = dlsym(RTLD_NEXT, "preadv64");
  real_preadv2 = dlsym(RTLD_NEXT, "preadv2");
  const char* c = getenv("TESMIR_STORE_FAULT_FILE");
  g_control = c && *c ? c : NULL;
  const char* t = getenv("TESMIR_STORE_FAULT_THREADS");
  g_threads = t && *t ? t : NULL;
  __atomic_store_n(&g_resolved, 1, __ATOMIC_RELEASE);
}

static void ensure(void) {
  if (!__atomic_load_n(&g_resolved, __ATOMIC_ACQUIRE)) resolve();
}

static int is_table(const char* path) {
  size_t n = path ? strlen(path) : 0;
  return n >= 4 && strcmp(path + n - 4, ".sst") == 0;
}

static void mark(int fd, int table) {
  if (fd < 0 || fd >= FD_SLOTS) return;
  unsigned char bit = (unsigned char)(1u << (fd % 8));
  if (table) __atomic_fetch_or(&g_table_fd[fd / 8], bit, __ATOMIC_RELAXED);
  else __atomic_fetch_and(&g_table_fd[fd / 8], (unsigned char)~bit, __ATOMIC_RELAXED);
}

/* Whether the calling thread is one whose reads fail. */
static int on_failing_thread(void) {
  if (!g_threads) return 1;
  char name[17] = {0}; /* the kernel's limit is 16 bytes with the terminator */
  if (prctl(PR_GET_NAME, name, 0, 0, 0) != 0) return 0;
  return fnmatch(g_threads, name, 0) == 0;
}

/* Whether a read of `fd` fails now. */
static int failing(int fd) {
  if (!g_control || fd < 0 || fd >= FD_SLOTS) return 0;
  if (!(__atomic_load_n(&g_table_fd[fd / 8], __ATOMIC_RELAXED) & (1u << (fd % 8)))) return 0;
  if (!on_failing_thread()) return 0;
  const int saved = errno;
  if (access(g_control, F_OK) != 0) {
    errno = saved;
    return 0;
  }
  errno = EIO;
  return 1;
}

static mode_t mode_of(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & __O_TMPFILE) == __O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

int open(const char* path, int flags, ...) {
  ensure();
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_of(flags, ap);
  va_end(ap);
  int fd = real_open(path, flags, mode);
  mark(fd, is_table(path));
  return fd;
}

int open64(const char* path, int flags, ...) {
  ensure();
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_of(flags, ap);
  va_end(ap);
  int fd = real_open64 ? real_open64(path, flags, mode) : real_open(path, flags, mode);
  mark(fd, is_table(path));
  return fd;
}

int openat(int dir, const char* path, int flags, ...) {
  ensure();
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_of(flags, ap);
  va_end(ap);
  int fd = real_openat(dir, path, flags, mode);
  mark(fd, is_table(path));
  return fd;
}

int openat64(int dir, const char* path, int flags, ...) {
  ensure();
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_of(flags, ap);
  va_end(ap);
  int fd = real_openat64 ? real_openat64(dir, path, flags, mode) : real_openat(dir, path, flags, mode);
  mark(fd, is_table(path));
  return fd;
}

int close(int fd) {
  ensure();
  mark(fd, 0);
  return real_close(fd);
}

ssize_t read(int fd, void* buf, size_t n) {
  ensure();
  return failing(fd) ? -1 : real_read(fd, buf, n);
}

ssize_t pread(int fd, void* buf, size_t n, off_t at) {
  ensure();
  return failing(fd) ? -1 : real_pread(fd, buf, n, at);
}

ssize_t pread64(int fd, void* buf, size_t n, off64_t at) {
  ensure();
  if (failing(fd)) return -1;
  return real_pread64 ? real_pread64(fd, buf, n, at) : real_pread(fd, buf, n, (off_t)at);
}

ssize_t readv(int fd, const struct iovec* v, int n) {
  ensure();
  return failing(fd) ? -1 : real_readv(fd, v, n);
}

ssize_t preadv(int fd, const struct iovec* v, int n, off_t at) {
  ensure();
  return failing(fd) ? -1 : real_preadv(fd, v, n, at);
}

ssize_t preadv64(int fd, const struct iovec* v, int n, off64_t at) {
  ensure();
  if (failing(fd)) return -1;
  return real_preadv64 ? real_preadv64(fd, v, n, at) : real_preadv(fd, v, n, (off_t)at);
}

ssize_t preadv2(int fd, const struct iovec* v, int n, off_t at, int flags) {
  ensure();
  return failing(fd) ? -1 : real_preadv2(fd, v, n, at, flags);
}
