/*
 * Starts a program with its output sent to files in a scratch folder, waits for it to end, then
 * reads the files back. Without a descriptor limit it uses posix_spawn; with one it forks and
 * prepares the child by hand. Both ways share the argument and environment arrays built beforehand
 * and the same wait at the end.
 */
#include "support/run_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "support/scratch_dir.h"

extern char** environ;

namespace qs::test {

ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::optional<std::string>>& env,
                       const ProgramLimits& limits) {
  ScratchDir scratch;
  std::string out_path = (scratch / "stdout").string();
  std::string err_path = (scratch / "stderr").string();

  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    // Names mentioned in `env` are left out here, so a replaced variable cannot appear twice and
    // one without a value disappears.
    if (env.count(name) == 0) env_strings.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (value) env_strings.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  // These pointers refer into env_strings, which must not change again before the program has
  // started.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  ProgramRun run;
  pid_t pid = 0;
  if (!limits.open_files) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // With files instead of pipes the program can print any amount without blocking, and nobody
    // has to read while it runs.
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (limits.working_directory) posix_spawn_file_actions_addchdir_np(&actions, limits.working_directory->c_str());
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // A failed start leaves status at -1 and signal at 0, with the reason in `err`.
    if (rc != 0) {
      run.err = std::strerror(rc);
      return run;
    }
  } else {
    // posix_spawn cannot set limits; the child calls only async-signal-safe functions.
    pid = fork();
    if (pid < 0) {
      run.err = std::strerror(errno);
      return run;
    }
    if (pid == 0) {
      int in = open("/dev/null", O_RDONLY);
      int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
      if (limits.working_directory && chdir(limits.working_directory->c_str()) != 0) _exit(127);
      // Inherited descriptors are closed so that they do not use up the limit: with open_files at
      // 16 the program has 3 to 15 free.
      for (int fd = 3; fd < 4096; ++fd) close(fd);
      struct rlimit limit {};
      limit.rlim_cur = limit.rlim_max = *limits.open_files;
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(127);
      execve(program.c_str(), argv.data(), envp.data());
      _exit(127);
    }
  }
  int wstatus = 0;
  struct rusage usage {};
  // Retried when a signal interrupts the wait. wait4 reports the usage of this child, not a total
  // over all children run so far.
  while (wait4(pid, &wstatus, 0, &usage) < 0) {
  }
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  run.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) run.signal = WTERMSIG(wstatus);
  run.out = read_text(out_path);
  run.err = read_text(err_path);
  return run;
}

}  // namespace qs::test
