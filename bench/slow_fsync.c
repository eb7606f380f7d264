// A slow disk for the benchmarks, loaded with LD_PRELOAD (built as build/libslow_fsync.so): fsync and
// fdatasync of a file or folder whose path contains $SLOW_FSYNC_MATCH take longer by the number of
// milliseconds written in the file $SLOW_FSYNC_MS_FILE (read at each call; missing or 0: no delay). Each
// slowed call appends one line to $SLOW_FSYNC_LOG when it is set. Other descriptors (the WebKit processes'
// storage, sockets) are left alone.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int matches(int fd) {
  const char* match = getenv("SLOW_FSYNC_MATCH");
  if (!match || !*match) return 0;
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = 0;
  return strstr(path, match) != NULL;
}

static long delay_ms(void) {
  const char* file = getenv("SLOW_FSYNC_MS_FILE");
  if (!file) return 0;
  int fd = open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[32] = {0};
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  return n > 0 ? atol(buf) : 0;
}

static void stall(int fd) {
  if (!matches(fd)) return;
  long ms = delay_ms();
  if (ms <= 0) return;
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
  const char* log = getenv("SLOW_FSYNC_LOG");
  if (log) {
    int out = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out >= 0) {
      (void)!write(out, "fsync\n", 6);
      close(out);
    }
  }
}

int fsync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  stall(fd);
  return real(fd);
}

int fdatasync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  stall(fd);
  return real(fd);
}
