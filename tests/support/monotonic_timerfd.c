/* Preloaded ahead of libfaketime into the node under test. libfaketime shifts every absolute
 * timerfd deadline by the fake clock's offset, also on a CLOCK_MONOTONIC timer and also with
 * FAKETIME_DONT_FAKE_MONOTONIC=1; Asio arms its reactor's monotonic timerfd with an absolute
 * deadline whenever a timer is already due, so under faketime that deadline lands months away
 * and every timer of the reactor stops firing. The monotonic clock is not faked, so its timers
 * go to the kernel as they are. */
#define _GNU_SOURCE
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

int timerfd_settime(int fd, int flags, const struct itimerspec* new_value, struct itimerspec* old_value) {
  return (int)syscall(SYS_timerfd_settime, fd, flags, new_value, old_value);
}

int timerfd_gettime(int fd, struct itimerspec* curr_value) {
  return (int)syscall(SYS_timerfd_gettime, fd, curr_value);
}
