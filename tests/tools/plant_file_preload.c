// Preloaded into the built program by an end-to-end test (LD_PRELOAD), to make a file appear in
// an extract's target at a fixed point of the run, as another program writing there might: at
// the program's first mkdirat, which is the restore's lock claim, made after the extract's gate
// has looked at the target and before any folder or file of the restore is made.
//   QS_PLANT_FILE   the file to create (its folder must exist; it must not)
//   QS_PLANT_BYTES  its content
// A file that cannot be planted ends the program with exit status 125 and a line on standard
// error, so that the test fails rather than passing on a run where nothing appeared.
// Test-only: built beside the tests, never linked into the program.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int planted;

static void plant(void) {
  const char* path = getenv("QS_PLANT_FILE");
  const char* bytes = getenv("QS_PLANT_BYTES");
  if (path == NULL) return;
  if (bytes == NULL) bytes = "";
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  size_t size = strlen(bytes);
  if (fd < 0 || write(fd, bytes, size) != (ssize_t)size || close(fd) != 0) {
    fprintf(stderr, "plant_file_preload: could not plant %s\n", path);
    _exit(125);
  }
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  static int (*real)(int, const char*, mode_t);
  if (real == NULL) real = (int (*)(int, const char*, mode_t))dlsym(RTLD_NEXT, "mkdirat");
  if (!__atomic_exchange_n(&planted, 1, __ATOMIC_SEQ_CST)) plant();
  return real(dirfd, path, mode);
}
