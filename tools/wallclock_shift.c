/* A wall clock shifted by a fixed number of seconds, for running the node at its chain's era.
 *
 *   LD_PRELOAD=libtesmir_wallclock_shift.so TESMIR_WALLCLOCK_SHIFT=-8000000 tesmir-node ...
 *
 * The process reads CLOCK_REALTIME (and its coarse, alarm and TAI forms), gettimeofday, time
 * and timespec_get as the real clock plus the shift; every other clock is left alone, so the
 * monotonic clock that paces the runtime's timers keeps its real value and rate. A timed wait
 * whose deadline is an instant of the wall clock (a condition variable on CLOCK_REALTIME, an
 * absolute clock_nanosleep, sem_timedwait, the timed locks and joins, an absolute wall-clock
 * timerfd) is handed to the kernel with the shift taken back out: a deadline the process
 * computed from its shifted clock must fall due after the wait it meant, not months early or
 * late. Waits on the monotonic clock reach the kernel unchanged.
 *
 * Unset or empty, the variable means no shift; a value that is not a whole number of seconds
 * is refused once on standard error and also means no shift. Several processes given the same
 * value agree on the time, whenever each of them started. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

static long long g_shift;       /* seconds added to the wall clock */
static int g_resolved;          /* set once the real functions are looked up */
static unsigned char g_cond_mask[sizeof(pthread_cond_t)]; /* the bits that mark a monotonic condvar */
static int g_cond_mask_known;

static int (*real_clock_gettime)(clockid_t, struct timespec*);
static int (*real_gettimeofday)(struct timeval*, void*);
static int (*real_clock_nanosleep)(clockid_t, int, const struct timespec*, struct timespec*);
static int (*real_cond_timedwait)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*);
static int (*real_cond_clockwait)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);
static int (*real_sem_timedwait)(sem_t*, const struct timespec*);
static int (*real_sem_clockwait)(sem_t*, clockid_t, const struct timespec*);
static int (*real_mutex_timedlock)(pthread_mutex_t*, const struct timespec*);
static int (*real_mutex_clocklock)(pthread_mutex_t*, clockid_t, const struct timespec*);
static int (*real_rwlock_timedrdlock)(pthread_rwlock_t*, const struct timespec*);
static int (*real_rwlock_timedwrlock)(pthread_rwlock_t*, const struct timespec*);
static int (*real_rwlock_clockrdlock)(pthread_rwlock_t*, clockid_t, const struct timespec*);
static int (*real_rwlock_clockwrlock)(pthread_rwlock_t*, clockid_t, const struct timespec*);
static int (*real_timedjoin)(pthread_t, void**, const struct timespec*);
static int (*real_clockjoin)(pthread_t, void**, clockid_t, const struct timespec*);
static int (*real_timerfd_create)(int, int);
static int (*real_timerfd_settime)(int, int, const struct itimerspec*, struct itimerspec*);

/* Which timerfds count wall-clock time; an fd number is marked again at each timerfd_create. */
#define WALL_TIMERFD_SLOTS 65536
static unsigned char g_wall_timerfd[WALL_TIMERFD_SLOTS / 8];

static int is_wall_clock(clockid_t c) {
  return c == CLOCK_REALTIME || c == CLOCK_REALTIME_COARSE || c == CLOCK_REALTIME_ALARM || c == CLOCK_TAI;
}

/* The definition the process would reach past this library. glibc keeps an old version of some
 * symbols beside the current one, and a lookup by name alone may hand out the old one, so
 * glibc's own is asked for by `version`. A library loaded between this one and glibc that
 * defines the symbol itself (a sanitizer's runtime, which must see every wait to follow the
 * locks it releases and takes again) defines it without a version, and a lookup by version
 * passes it over: when the next definition is not glibc's, that one is taken. */
static void* next_symbol(const char* name, const char* version) {
  void* any = dlsym(RTLD_NEXT, name);
  if (version == NULL) return any;
  Dl_info where;
  if (any != NULL && dladdr(any, &where) != 0 && where.dli_fname != NULL && strstr(where.dli_fname, "/libc.so") == NULL &&
      strstr(where.dli_fname, "/libpthread.so") == NULL)
    return any;
  void* p = dlvsym(RTLD_NEXT, name, version);
  return p ? p : any;
}

static void read_shift(void) {
  const char* v = getenv("TESMIR_WALLCLOCK_SHIFT");
  if (v == NULL || *v == '\0') return;
  char* end = NULL;
  errno = 0;
  long long s = strtoll(v, &end, 10);
  if (errno != 0 || end == v || *end != '\0' || s < -(1LL << 40) || s > (1LL << 40)) {
    fprintf(stderr, "wallclock shift: TESMIR_WALLCLOCK_SHIFT=%s is not a whole number of seconds; no shift\n", v);
    return;
  }
  g_shift = s;
}

/* glibc keeps a condition variable's clock inside the object; which bits hold it is found by
 * comparing a default one with a monotonic one rather than assumed. */
static void learn_cond_clock_bits(void) {
  pthread_cond_t wall, mono;
  pthread_condattr_t attr;
  memset(&wall, 0, sizeof wall);
  memset(&mono, 0, sizeof mono);
  if (pthread_condattr_init(&attr) != 0) return;
  if (pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 && pthread_cond_init(&wall, NULL) == 0 &&
      pthread_cond_init(&mono, &attr) == 0) {
    const unsigned char* a = (const unsigned char*)&wall;
    const unsigned char* b = (const unsigned char*)&mono;
    for (size_t i = 0; i < sizeof wall; ++i) {
      g_cond_mask[i] = (unsigned char)(a[i] ^ b[i]);
      if (g_cond_mask[i] != 0) g_cond_mask_known = 1;
    }
  }
  pthread_condattr_destroy(&attr);
}

__attribute__((constructor)) static void resolve(void) {
  if (g_resolved) return;
  read_shift();
  real_clock_gettime = next_symbol("clock_gettime", NULL);
  real_gettimeofday = next_symbol("gettimeofday", NULL);
  real_clock_nanosleep = next_symbol("clock_nanosleep", NULL);
  real_cond_timedwait = next_symbol("pthread_cond_timedwait", "GLIBC_2.3.2");
  real_cond_clockwait = next_symbol("pthread_cond_clockwait", NULL);
  real_sem_timedwait = next_symbol("sem_timedwait", NULL);
  real_sem_clockwait = next_symbol("sem_clockwait", NULL);
  real_mutex_timedlock = next_symbol("pthread_mutex_timedlock", NULL);
  real_mutex_clocklock = next_symbol("pthread_mutex_clocklock", NULL);
  real_rwlock_timedrdlock = next_symbol("pthread_rwlock_timedrdlock", NULL);
  real_rwlock_timedwrlock = next_symbol("pthread_rwlock_timedwrlock", NULL);
  real_rwlock_clockrdlock = next_symbol("pthread_rwlock_clockrdlock", NULL);
  real_rwlock_clockwrlock = next_symbol("pthread_rwlock_clockwrlock", NULL);
  real_timedjoin = next_symbol("pthread_timedjoin_np", NULL);
  real_clockjoin = next_symbol("pthread_clockjoin_np", NULL);
  real_timerfd_create = next_symbol("timerfd_create", NULL);
  real_timerfd_settime = next_symbol("timerfd_settime", NULL);
  learn_cond_clock_bits();
  __atomic_store_n(&g_resolved, 1, __ATOMIC_RELEASE);
}

static void ensure(void) {
  if (!__atomic_load_n(&g_resolved, __ATOMIC_ACQUIRE)) resolve();
}

/* The instant the kernel must see for a deadline the process wrote on its shifted clock. */
static struct timespec unshifted(const struct timespec* t) {
  struct timespec r = *t;
  r.tv_sec -= (time_t)g_shift;
  return r;
}

static int cond_is_wall(const pthread_cond_t* c) {
  if (!g_cond_mask_known) return 1;
  const unsigned char* p = (const unsigned char*)c;
  for (size_t i = 0; i < sizeof *c; ++i)
    if (g_cond_mask[i] != 0 && (__atomic_load_n(&p[i], __ATOMIC_RELAXED) & g_cond_mask[i]) != 0) return 0;
  return 1;
}

int clock_gettime(clockid_t clock, struct timespec* ts) {
  ensure();
  int r = real_clock_gettime ? real_clock_gettime(clock, ts) : (int)syscall(SYS_clock_gettime, clock, ts);
  if (r == 0 && is_wall_clock(clock)) ts->tv_sec += (time_t)g_shift;
  return r;
}

int gettimeofday(struct timeval* tv, void* tz) {
  ensure();
  int r = real_gettimeofday ? real_gettimeofday(tv, tz) : (int)syscall(SYS_gettimeofday, tv, tz);
  if (r == 0) tv->tv_sec += (time_t)g_shift;
  return r;
}

time_t time(time_t* out) {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return (time_t)-1;
  if (out != NULL) *out = ts.tv_sec;
  return ts.tv_sec;
}

int timespec_get(struct timespec* ts, int base) {
  if (base != TIME_UTC || clock_gettime(CLOCK_REALTIME, ts) != 0) return 0;
  return base;
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec* req, struct timespec* rem) {
  ensure();
  if (!real_clock_nanosleep) return ENOSYS;
  if ((flags & TIMER_ABSTIME) && is_wall_clock(clock) && req != NULL) {
    struct timespec r = unshifted(req);
    return real_clock_nanosleep(clock, flags, &r, rem);
  }
  return real_clock_nanosleep(clock, flags, req, rem);
}

int pthread_cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m, const struct timespec* at) {
  ensure();
  if (!real_cond_timedwait) return ENOSYS;
  if (cond_is_wall(c)) {
    struct timespec r = unshifted(at);
    return real_cond_timedwait(c, m, &r);
  }
  return real_cond_timedwait(c, m, at);
}

/* The waits that name their clock, or that always count wall-clock time. */
#define CLOCKED_WAIT(name, real, T)                                              \
  int name(T* o, clockid_t clock, const struct timespec* at) {                  \
    ensure();                                                                    \
    if (!real) return ENOSYS;                                                    \
    if (is_wall_clock(clock)) {                                                  \
      struct timespec r = unshifted(at);                                         \
      return real(o, clock, &r);                                                 \
    }                                                                            \
    return real(o, clock, at);                                                   \
  }
#define WALL_WAIT(name, real, T)                                                 \
  int name(T* o, const struct timespec* at) {                                    \
    ensure();                                                                    \
    if (!real) return ENOSYS;                                                    \
    struct timespec r = unshifted(at);                                           \
    return real(o, &r);                                                          \
  }

WALL_WAIT(sem_timedwait, real_sem_timedwait, sem_t)
CLOCKED_WAIT(sem_clockwait, real_sem_clockwait, sem_t)
WALL_WAIT(pthread_mutex_timedlock, real_mutex_timedlock, pthread_mutex_t)
CLOCKED_WAIT(pthread_mutex_clocklock, real_mutex_clocklock, pthread_mutex_t)
WALL_WAIT(pthread_rwlock_timedrdlock, real_rwlock_timedrdlock, pthread_rwlock_t)
WALL_WAIT(pthread_rwlock_timedwrlock, real_rwlock_timedwrlock, pthread_rwlock_t)
CLOCKED_WAIT(pthread_rwlock_clockrdlock, real_rwlock_clockrdlock, pthread_rwlock_t)
CLOCKED_WAIT(pthread_rwlock_clockwrlock, real_rwlock_clockwrlock, pthread_rwlock_t)

int pthread_cond_clockwait(pthread_cond_t* c, pthread_mutex_t* m, clockid_t clock, const struct timespec* at) {
  ensure();
  if (!real_cond_clockwait) return ENOSYS;
  if (is_wall_clock(clock)) {
    struct timespec r = unshifted(at);
    return real_cond_clockwait(c, m, clock, &r);
  }
  return real_cond_clockwait(c, m, clock, at);
}

int pthread_timedjoin_np(pthread_t t, void** ret, const struct timespec* at) {
  ensure();
  if (!real_timedjoin) return ENOSYS;
  if (at == NULL) return real_timedjoin(t, ret, at);
  struct timespec r = unshifted(at);
  return real_timedjoin(t, ret, &r);
}

int pthread_clockjoin_np(pthread_t t, void** ret, clockid_t clock, const struct timespec* at) {
  ensure();
  if (!real_clockjoin) return ENOSYS;
  if (at != NULL && is_wall_clock(clock)) {
    struct timespec r = unshifted(at);
    return real_clockjoin(t, ret, clock, &r);
  }
  return real_clockjoin(t, ret, clock, at);
}

int timerfd_create(int clock, int flags) {
  ensure();
  int fd = real_timerfd_create ? real_timerfd_create(clock, flags) : (int)syscall(SYS_timerfd_create, clock, flags);
  if (fd >= 0 && fd < WALL_TIMERFD_SLOTS) {
    unsigned char bit = (unsigned char)(1u << (fd % 8));
    if (is_wall_clock(clock)) __atomic_fetch_or(&g_wall_timerfd[fd / 8], bit, __ATOMIC_RELAXED);
    else __atomic_fetch_and(&g_wall_timerfd[fd / 8], (unsigned char)~bit, __ATOMIC_RELAXED);
  }
  return fd;
}

int timerfd_settime(int fd, int flags, const struct itimerspec* v, struct itimerspec* old) {
  ensure();
  const int wall = fd >= 0 && fd < WALL_TIMERFD_SLOTS &&
                   (__atomic_load_n(&g_wall_timerfd[fd / 8], __ATOMIC_RELAXED) & (1u << (fd % 8))) != 0;
  struct itimerspec r;
  /* A zero value disarms the timer; it is no instant to move. */
  if (wall && (flags & TFD_TIMER_ABSTIME) && v != NULL && (v->it_value.tv_sec != 0 || v->it_value.tv_nsec != 0)) {
    r = *v;
    r.it_value = unshifted(&v->it_value);
    v = &r;
  }
  return real_timerfd_settime ? real_timerfd_settime(fd, flags, v, old)
                              : (int)syscall(SYS_timerfd_settime, fd, flags, v, old);
}
