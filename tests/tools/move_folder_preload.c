// Preloaded into the built program by an end-to-end test (LD_PRELOAD), to move a folder of an
// extract's target away while the run goes on, as a person tidying the new disk or a script
// might: right after the program's Nth publication of a restored file (a rename of a staging name
// ".{name}.quorrelstone-{pid}-{n}.tmp" to its final name).
//   QS_MOVE_AFTER  N, the publication after which the folder is moved (1 for the first)
//   QS_MOVE_FROM   the folder to move
//   QS_MOVE_TO     where it goes (its parent must exist; it must not)
//   QS_MOVE_LEAVE  what is left at QS_MOVE_FROM: nothing (unset or empty), "link" (a symbolic
//                  link to QS_MOVE_TO) or "folder" (a new empty folder of the same name)
// A folder that cannot be moved ends the program with exit status 125 and a line on standard
// error, so that the test fails rather than passing on a run where nothing moved.
// Test-only: built beside the tests, never linked into the program.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static unsigned long publications;

// Whether `name` is a staging name of the restore.
static int is_staging_name(const char* name) {
  const char* slash = strrchr(name, '/');
  if (slash != NULL) name = slash + 1;
  size_t size = strlen(name);
  return name[0] == '.' && strstr(name, ".quorrelstone-") != NULL && size > 4 && strcmp(name + size - 4, ".tmp") == 0;
}

static void fail(const char* what, const char* path) {
  fprintf(stderr, "move_folder_preload: could not %s %s\n", what, path);
  _exit(125);
}

static void move_folder(void) {
  const char* from = getenv("QS_MOVE_FROM");
  const char* to = getenv("QS_MOVE_TO");
  const char* leave = getenv("QS_MOVE_LEAVE");
  if (from == NULL || to == NULL) fail("find the folder to move in", "QS_MOVE_FROM and QS_MOVE_TO");
  if (rename(from, to) != 0) fail("move", from);
  if (leave == NULL || leave[0] == '\0') return;
  if (strcmp(leave, "link") == 0) {
    if (symlink(to, from) != 0) fail("leave a link at", from);
  } else if (strcmp(leave, "folder") == 0) {
    if (mkdir(from, 0700) != 0) fail("leave a folder at", from);
  } else {
    fail("leave this at the folder's name:", leave);
  }
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  static int (*real)(int, const char*, int, const char*, unsigned int);
  if (real == NULL) real = (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT, "renameat2");
  int result = real(from_dir, from, to_dir, to, flags);
  const char* after = getenv("QS_MOVE_AFTER");
  if (result == 0 && after != NULL && is_staging_name(from) &&
      __atomic_add_fetch(&publications, 1, __ATOMIC_SEQ_CST) == strtoul(after, NULL, 10)) {
    move_folder();
  }
  return result;
}
