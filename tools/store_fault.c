/* Faults of a store's disk, for the whole-process tests of a node whose disk fails.
 *
 *   LD_PRELOAD=libtesmir_store_fault.so TESMIR_STORE_FAULT_FILE=/tmp/x/fail tesmir-node ...
 *   ... TESMIR_STORE_FAULT_THREADS='tesmir-node' ...   (the main thread: a node's apply loop)
 *
 * While the control file exists, every read of a file whose name ends in ".sst" (pread, read and
 * their vector forms, on a descriptor the process opened by that name) fails with EIO, as a disk
 * that has gone bad does; once it is removed, the reads go through again. Nothing else is
 * touched by it: other files, and the table files' opening and closing. Unset, the variable
 * means no read faults.
 *
 * TESMIR_STORE_FAULT_THREADS, when set, is a shell pattern (fnmatch) of thread names: only a read
 * made on a thread whose name matches it fails, and every other thread's reads go through. A
 * node's RPC is then served while its apply loop meets the fault. Unset or empty, every thread's
 * reads fail.
 *
 *   ... TESMIR_STORE_WRITE_FAULT_FILE=/tmp/x/full TESMIR_STORE_FAULT_DIR=/tmp/x/data ...
 *
 * While that second control file exists, every write and every sync (write, pwrite and their
 * vector forms, fsync, fdatasync, and sync_file_range but for its no-op form) of a descriptor the
 * process opened by a path
 * in that directory (the directory itself included) fails with ENOSPC, as a full disk does;
 * once it is removed, they go through again. Nothing else is touched: other files and
 * descriptors, the opening and closing of files. Unset, a variable means no such faults.
 *
 *   ... TESMIR_STORE_FAULT_ARM_ON_OPEN=kept-transactions.bin ...
 *
 * When set, the read faults stand only from the moment the process first opens a file of that
 * name (in any directory): a start whose own reads go through can meet the fault at a step of
 * its own, the first that opens the file. */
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
static unsigned char g_data_fd[FD_SLOTS / 8];  /* descriptors opened in the data directory */
static const char* g_control;
static const char* g_threads; /* the names of the threads whose reads fail; NULL: all */
static const char* g_write_control;
static const char* g_data_dir;
static size_t g_data_dir_len;
static const char* g_arm_name; /* the read faults wait for a file of this name to be opened */
static int g_armed;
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
static ssize_t (*real_write)(int, const void*, size_t);
static ssize_t (*real_pwrite)(int, const void*, size_t, off_t);
static ssize_t (*real_pwrite64)(int, const void*, size_t, off64_t);
static ssize_t (*real_writev)(int, const struct iovec*, int);
static ssize_t (*real_pwritev)(int, const struct iovec*, int, off_t);
static ssize_t (*real_pwritev64)(int, const struct iovec*, int, off64_t);
static ssize_t (*real_pwritev2)(int, const struct iovec*, int, off_t, int);
static int (*real_fsync)(int);
static int (*real_fdatasync)(int);
static int (*real_sync_file_range)(int, off64_t, off64_t, unsigned int);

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
  real_write = dlsym(RTLD_NEXT, "write");
  real_pwrite = dlsym(RTLD_NEXT, "pwrite");
  real_pwrite64 = dlsym(RTLD_NEXT, "pwrite64");
  real_writev = dlsym(RTLD_NEXT, "writev");
  real_pwritev = dlsym(RTLD_NEXT, "pwritev");
  real_pwritev64 = dlsym(RTLD_NEXT, "pwritev64");
  real_pwritev2 = dlsym(RTLD_NEXT, "pwritev2");
  real_fsync = dlsym(RTLD_NEXT, "fsync");
  real_fdatasync = dlsym(RTLD_NEXT, "fdatasync");
  real_sync_file_range = dlsym(RTLD_NEXT, "sync_file_range");
  const char* c = getenv("TESMIR_STORE_FAULT_FILE");
  g_control = c && *c ? c : NULL;
  const char* t = getenv("TESMIR_STORE_FAULT_THREADS");
  g_threads = t && *t ? t : NULL;
  const char* arm = getenv("TESMIR_STORE_FAULT_ARM_ON_OPEN");
  g_arm_name = arm && *arm ? arm : NULL;
  const char* w = getenv("TESMIR_STORE_WRITE_FAULT_FILE");
  const char* d = getenv("TESMIR_STORE_FAULT_DIR");
  if (w && *w && d && *d) {
    g_write_control = w;
    g_data_dir = d;
    g_data_dir_len = strlen(d);
    while (g_data_dir_len > 1 && d[g_data_dir_len - 1] == '/') --g_data_dir_len;
  }
  __atomic_store_n(&g_resolved, 1, __ATOMIC_RELEASE);
}

static void ensure(void) {
  if (!__atomic_load_n(&g_resolved, __ATOMIC_ACQUIRE)) resolve();
}

static int is_table(const char* path) {
  size_t n = path ? strlen(path) : 0;
  return n >= 4 && strcmp(path + n - 4, ".sst") == 0;
}

/* Whether `path` is the data directory or names a file in it. */
static int in_data_dir(const char* path) {
  if (!g_data_dir || !path || strncmp(path, g_data_dir, g_data_dir_len) != 0) return 0;
  return path[g_data_dir_len] == '\0' || path[g_data_dir_len] == '/';
}

static void set_bit(unsigned char* slots, int fd, int on) {
  unsigned char bit = (unsigned char)(1u << (fd % 8));
  if (on) __atomic_fetch_or(&slots[fd / 8], bit, __ATOMIC_RELAXED);
  else __atomic_fetch_and(&slots[fd / 8], (unsigned char)~bit, __ATOMIC_RELAXED);
}

/* Whether `path` names a file called g_arm_name. */
static int is_arming(const char* path) {
  if (!g_arm_name || !path) return 0;
  const size_t n = strlen(path), m = strlen(g_arm_name);
  return n >= m && strcmp(path + n - m, g_arm_name) == 0 && (n == m || path[n - m - 1] == '/');
}

/* Notes what `fd` was opened on (`path` NULL: closed). */
static void mark_path(int fd, const char* path) {
  if (fd < 0 || fd >= FD_SLOTS) return;
  if (is_arming(path)) __atomic_store_n(&g_armed, 1, __ATOMIC_RELEASE);
  set_bit(g_table_fd, fd, is_table(path));
  set_bit(g_data_fd, fd, in_data_dir(path));
}

/* Whether a write or sync of `fd` fails now. */
static int write_failing(int fd) {
  if (!g_write_control || fd < 0 || fd >= FD_SLOTS) return 0;
  if (!(__atomic_load_n(&g_data_fd[fd / 8], __ATOMIC_RELAXED) & (1u << (fd % 8)))) return 0;
  if (access(g_write_control, F_OK) != 0) return 0;
  errno = ENOSPC;
  return 1;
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
  if (g_arm_name && !__atomic_load_n(&g_armed, __ATOMIC_ACQUIRE)) return 0;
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
  mark_path(fd, path);
  return fd;
}

int open64(const char* path, int flags, ...) {
  ensure();
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_of(flags, ap);
  va_end(ap);
  int fd = real_open64 ? real_open64(path, flags, mode) : real_open(path, flags, mode);
  mark_path(fd, path);
  return fd;
}

int openat(int dir, const char* path, int flags, ...) {
  ensure();
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_of(flags, ap);
  va_end(ap);
  int fd = real_openat(dir, path, flags, mode);
  mark_path(fd, path);
  return fd;
}

int openat64(int dir, const char* path, int flags, ...) {
  ensure();
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_of(flags, ap);
  va_end(ap);
  int fd = real_openat64 ? real_openat64(dir, path, flags, mode) : real_openat(dir, path, flags, mode);
  mark_path(fd, path);
  return fd;
}

int close(int fd) {
  ensure();
  mark_path(fd, NULL);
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

ssize_t write(int fd, const void* buf, size_t n) {
  ensure();
  return write_failing(fd) ? -1 : real_write(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  ensure();
  return write_failing(fd) ? -1 : real_pwrite(fd, buf, n, at);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t at) {
  ensure();
  if (write_failing(fd)) return -1;
  return real_pwrite64 ? real_pwrite64(fd, buf, n, at) : real_pwrite(fd, buf, n, (off_t)at);
}

ssize_t writev(int fd, const struct iovec* v, int n) {
  ensure();
  return write_failing(fd) ? -1 : real_writev(fd, v, n);
}

ssize_t pwritev(int fd, const struct iovec* v, int n, off_t at) {
  ensure();
  return write_failing(fd) ? -1 : real_pwritev(fd, v, n, at);
}

ssize_t pwritev64(int fd, const struct iovec* v, int n, off64_t at) {
  ensure();
  if (write_failing(fd)) return -1;
  return real_pwritev64 ? real_pwritev64(fd, v, n, at) : real_pwritev(fd, v, n, (off_t)at);
}

ssize_t pwritev2(int fd, const struct iovec* v, int n, off_t at, int flags) {
  ensure();
  return write_failing(fd) ? -1 : real_pwritev2(fd, v, n, at, flags);
}

int fsync(int fd) {
  ensure();
  return write_failing(fd) ? -1 : real_fsync(fd);
}

int fdatasync(int fd) {
  ensure();
  return write_failing(fd) ? -1 : real_fdatasync(fd);
}

int sync_file_range(int fd, off64_t at, off64_t n, unsigned int flags) {
  ensure();
  /* No flags asks the disk for nothing (the store's check that the call is there, on each file
     it makes): a full disk answers it. */
  if (flags == 0) return real_sync_file_range(fd, at, n, flags);
  return write_failing(fd) ? -1 : real_sync_file_range(fd, at, n, flags);
}
