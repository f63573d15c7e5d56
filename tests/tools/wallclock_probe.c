/* Run under the wall-clock shift: reads every clock the shift covers against the kernel's own
 * (a raw system call bypasses the preloaded library) and waits on each kind of deadline. One
 * line per check, "ok NAME" or "FAIL NAME: why"; the exit status is the number of failures.
 *
 * A wait is judged by the clock its deadline was written on: it must not come back before
 * that deadline. With the shift in the past, a wall-clock deadline that reached the kernel
 * unshifted would already be due, and a monotonic one that was shifted would be due too; a
 * deadline moved the wrong way would never come back and the test's time limit catches it. */
#define _GNU_SOURCE
#include <errno.h>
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

static int failures;
static long long shift;

static void report(const char* name, int ok, const char* why) {
  if (ok) printf("ok %s\n", name);
  else {
    printf("FAIL %s: %s\n", name, why);
    ++failures;
  }
}

static int64_t ns_of(struct timespec t) { return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec; }

static struct timespec kernel_clock(clockid_t c) {
  struct timespec t;
  syscall(SYS_clock_gettime, c, &t);
  return t;
}

static struct timespec process_clock(clockid_t c) {
  struct timespec t;
  clock_gettime(c, &t);
  return t;
}

static struct timespec plus_ms(struct timespec t, long ms) {
  t.tv_nsec += ms * 1000000L;
  t.tv_sec += t.tv_nsec / 1000000000L;
  t.tv_nsec %= 1000000000L;
  return t;
}

/* How far the process's reading of a clock is from the kernel's, in seconds, rounded. */
static long long offset_of(clockid_t c) {
  int64_t before = ns_of(kernel_clock(c));
  int64_t seen = ns_of(process_clock(c));
  int64_t d = seen - before;
  return (long long)((d < 0 ? d - 500000000LL : d + 500000000LL) / 1000000000LL);
}

static void check_readings(void) {
  char why[160];
  long long rt = offset_of(CLOCK_REALTIME), coarse = offset_of(CLOCK_REALTIME_COARSE);
  snprintf(why, sizeof why, "CLOCK_REALTIME off by %lld s, CLOCK_REALTIME_COARSE by %lld s, want %lld", rt, coarse, shift);
  report("realtime", rt == shift && (coarse == shift || coarse == shift - 1), why);

  long long mono = offset_of(CLOCK_MONOTONIC), boot = offset_of(CLOCK_BOOTTIME);
  snprintf(why, sizeof why, "CLOCK_MONOTONIC off by %lld s, CLOCK_BOOTTIME by %lld s", mono, boot);
  report("monotonic-untouched", mono == 0 && boot == 0, why);

  struct timespec k = kernel_clock(CLOCK_REALTIME);
  struct timeval tv;
  gettimeofday(&tv, NULL);
  long long d = (long long)tv.tv_sec - (long long)k.tv_sec;
  snprintf(why, sizeof why, "gettimeofday off by %lld s", d);
  report("gettimeofday", d == shift || d == shift + 1, why);

  k = kernel_clock(CLOCK_REALTIME);
  d = (long long)time(NULL) - (long long)k.tv_sec;
  snprintf(why, sizeof why, "time off by %lld s", d);
  report("time", d == shift || d == shift + 1, why);

  struct timespec ts;
  k = kernel_clock(CLOCK_REALTIME);
  timespec_get(&ts, TIME_UTC);
  d = (long long)ts.tv_sec - (long long)k.tv_sec;
  snprintf(why, sizeof why, "timespec_get off by %lld s", d);
  report("timespec_get", d == shift || d == shift + 1, why);
}

/* The wait came back, timed out, and not before its deadline on its own clock. */
static void judge(const char* name, int rc, int want_rc, clockid_t clock, struct timespec deadline) {
  char why[160];
  int64_t now = ns_of(process_clock(clock));
  snprintf(why, sizeof why, "returned %d (want %d), %lld ms before its deadline", rc, want_rc,
           (long long)((ns_of(deadline) - now) / 1000000));
  report(name, rc == want_rc && now >= ns_of(deadline), why);
}

static void check_condvars(void) {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t wall;
  pthread_cond_init(&wall, NULL);
  pthread_cond_t mono;
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&mono, &attr);

  pthread_mutex_lock(&m);
  struct timespec at = plus_ms(process_clock(CLOCK_REALTIME), 200);
  judge("cond-timedwait-realtime", pthread_cond_timedwait(&wall, &m, &at), ETIMEDOUT, CLOCK_REALTIME, at);
  at = plus_ms(process_clock(CLOCK_MONOTONIC), 200);
  judge("cond-timedwait-monotonic", pthread_cond_timedwait(&mono, &m, &at), ETIMEDOUT, CLOCK_MONOTONIC, at);
  at = plus_ms(process_clock(CLOCK_REALTIME), 200);
  judge("cond-clockwait-realtime", pthread_cond_clockwait(&wall, &m, CLOCK_REALTIME, &at), ETIMEDOUT, CLOCK_REALTIME, at);
  at = plus_ms(process_clock(CLOCK_MONOTONIC), 200);
  judge("cond-clockwait-monotonic", pthread_cond_clockwait(&wall, &m, CLOCK_MONOTONIC, &at), ETIMEDOUT, CLOCK_MONOTONIC,
        at);
  pthread_mutex_unlock(&m);
}

static void* hold(void* arg) {
  pthread_mutex_lock((pthread_mutex_t*)arg);
  return NULL;
}

static void check_sleeps_and_locks(void) {
  struct timespec at = plus_ms(process_clock(CLOCK_REALTIME), 200);
  judge("clock_nanosleep-absolute-realtime", clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &at, NULL), 0,
        CLOCK_REALTIME, at);
  at = plus_ms(process_clock(CLOCK_MONOTONIC), 200);
  judge("clock_nanosleep-absolute-monotonic", clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, NULL), 0,
        CLOCK_MONOTONIC, at);

  sem_t s;
  sem_init(&s, 0, 0);
  at = plus_ms(process_clock(CLOCK_REALTIME), 200);
  int rc = sem_timedwait(&s, &at) == 0 ? 0 : errno;
  judge("sem_timedwait", rc, ETIMEDOUT, CLOCK_REALTIME, at);

  /* The mutex is held by another thread for the whole wait. */
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  pthread_t t;
  pthread_create(&t, NULL, hold, &m);
  pthread_join(t, NULL);
  at = plus_ms(process_clock(CLOCK_REALTIME), 200);
  judge("mutex_timedlock", pthread_mutex_timedlock(&m, &at), ETIMEDOUT, CLOCK_REALTIME, at);
}

static void check_timerfds(void) {
  const clockid_t clocks[2] = {CLOCK_REALTIME, CLOCK_MONOTONIC};
  const char* names[2] = {"timerfd-absolute-realtime", "timerfd-absolute-monotonic"};
  for (int i = 0; i < 2; ++i) {
    int fd = timerfd_create(clocks[i], 0);
    struct itimerspec v;
    memset(&v, 0, sizeof v);
    v.it_value = plus_ms(process_clock(clocks[i]), 200);
    timerfd_settime(fd, TFD_TIMER_ABSTIME, &v, NULL);
    uint64_t expirations = 0;
    int rc = read(fd, &expirations, sizeof expirations) == (ssize_t)sizeof expirations ? 0 : errno;
    judge(names[i], rc, 0, clocks[i], v.it_value);
    close(fd);
  }
}

/* The one argument is the shift the clocks are expected to show, in seconds. */
int main(int argc, char** argv) {
  if (argc != 2) return 100;
  shift = strtoll(argv[1], NULL, 10);
  check_readings();
  check_condvars();
  check_sleeps_and_locks();
  check_timerfds();
  fflush(stdout);
  return failures;
}
