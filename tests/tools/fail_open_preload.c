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

// The mode is read only where the flags say one was passed, as the C library does.
static mode_t mode_of(int flags, va_list args) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
}

int open(const char* path, int flags, ...) {
  static int (*real)(const char*, int, ...);
  if (real == NULL) real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  if (to_fail(path)) return fail();
  return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  static int (*real)(const char*, int, ...);
  if (real == NULL) real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open64");
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  if (to_fail(path)) return fail();
  return real(path, flags, mode);
}
