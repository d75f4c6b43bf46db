// Preloaded into the built program by an end-to-end test (LD_PRELOAD), to make one open of a file
// fail as a full descriptor table or a failing disk would make it fail, at a limit far from
// reached: the first opens by path (open, open64) of a file named QS_FAIL_OPEN_NAME fail with the
// error number QS_FAIL_OPEN_ERRNO, as many times as QS_FAIL_OPEN_TIMES says (once when unset).
// Opens relative to a folder are left alone.
// Test-only: built beside the tests, never linked into the program.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

static int failed;

// Whether this open is one to fail: its last component is the name, and failures are left.
static int to_fail(const char* path) {
  const char* name = getenv("QS_FAIL_OPEN_NAME");
  if (name == NULL || path == NULL) return 0;
  const char* slash = strrchr(path, '/');
  if (strcmp(slash == NULL ? path : slash + 1, name) != 0) return 0;
  const char* times = getenv("QS_FAIL_OPEN_TIMES");
  const int most = times == NULL ? 1 : atoi(times);
  return __atomic_fetch_add(&failed, 1, __ATOMIC_SEQ_CST) < most;
}

static int fail(void) {
  const char* code = getenv("QS_FAIL_OPEN_ERRNO");
  errno = code == NULL ? EMFILE : atoi(code);
  return -1;
}

typedef int (*OpenFunction)(const char*, int, ...);

// open and open64 alike: the mode is read only where the flags say one was passed, as the C
// library does, and the call goes on to the library's own function unless it is one to fail.
static int open_or_fail(const char* symbol, OpenFunction* real, const char* path, int flags, va_list args) {
  if (*real == NULL) *real = (OpenFunction)dlsym(RTLD_NEXT, symbol);
  const mode_t mode =
      (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
  if (to_fail(path)) return fail();
  return (*real)(path, flags, mode);
}

int open(const char* path, int flags, ...) {
  static OpenFunction real;
  va_list args;
  va_start(args, flags);
  const int fd = open_or_fail("open", &real, path, flags, args);
  va_end(args);
  return fd;
}

int open64(const char* path, int flags, ...) {
  static OpenFunction real;
  va_list args;
  va_start(args, flags);
  const int fd = open_or_fail("open64", &real, path, flags, args);
  va_end(args);
  return fd;
}
