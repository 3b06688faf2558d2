// What tests across components share: a fresh temporary folder, whole-file
// reads, and running a program with a bound on how long it may take.
#pragma once
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace test_support {

// A folder of its own under the system's temporary folder, removed with its contents.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits at most `limit` for a child, killing it past that. Its exit status, or -1
// when it did not exit normally in time.
inline int wait_child(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct ProgramRun {
  int exit_code = -1;  // -1: killed, or did not end in time
  std::string out;
  std::string err;  // empty when merged into `out`
};

struct RunOptions {
  std::string cwd;                                         // empty: the test's own
  std::vector<std::pair<std::string, std::string>> env;    // set or replaced
  std::string argv0;                                       // empty: the program
  bool merge_stderr = false;
  std::chrono::milliseconds limit = std::chrono::seconds(30);
};

// Starts `program` (found on PATH when it has no slash) with `args` (argv[0] is the
// program), standard input from /dev/null, standard output and error to the files
// named (an empty error file: to the output). The child's pid, or -1. Spawning runs
// no fork handlers of this process, so nothing of its own state is touched.
inline pid_t spawn_program(const std::string& program, const std::vector<std::string>& args,
                           const std::string& out_file, const std::string& err_file, const RunOptions& options = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (err_file.empty())
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  std::vector<std::string> argv{options.argv0.empty() ? program : options.argv0};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env;
  for (const auto& [name, value] : options.env) env.push_back(name + "=" + value);
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : options.env) replaced |= entry.starts_with(name + "=");
    if (!replaced) env.emplace_back(entry);
  }
  auto pointers = [](std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (auto& s : strings) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
  };
  auto argv_p = pointers(argv);
  auto env_p = pointers(env);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv_p.data(), env_p.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Runs a program to its end (bounded by options.limit) and collects what it wrote.
inline ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                              const RunOptions& options = {}) {
  TempDir capture("run");
  const std::string out_file = capture.path() + "/out";
  const std::string err_file = options.merge_stderr ? std::string() : capture.path() + "/err";
  ProgramRun run;
  const pid_t pid = spawn_program(program, args, out_file, err_file, options);
  if (pid < 0) {
    run.err = "could not start " + program;
    return run;
  }
  run.exit_code = wait_child(pid, options.limit);
  run.out = slurp(out_file);
  if (!options.merge_stderr) run.err = slurp(err_file);
  return run;
}

// A long-running child that the test started, with the command line it chose;
// killed and reaped when it goes, if it is still there.
class Child {
 public:
  Child(const std::string& program, const std::string& argv0, const std::vector<std::string>& args,
        const std::vector<std::pair<std::string, std::string>>& env) {
    RunOptions options;
    options.argv0 = argv0;
    options.env = env;
    pid_ = spawn_program(program, args, "/dev/null", std::string(), options);
    wait_for_exec();
  }
  ~Child() {
    if (pid_ <= 0 || reaped_) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool running() {
    if (reaped_ || pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == 0) return true;
    reaped_ = true;
    status_ = status;
    return false;
  }
  // Whether it ended by SIGKILL within `bound`.
  bool killed_within(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return reaped_ && WIFSIGNALED(status_) && WTERMSIG(status_) == SIGKILL;
  }

 private:
  // The spawner returns once the child has replaced its image but before the
  // kernel has laid out its arguments and environment, so a test that reads
  // them at once could still see none. Waits until they are there (bounded).
  void wait_for_exec() {
    const std::string cmdline = "/proc/" + std::to_string(pid_) + "/cmdline";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (pid_ > 0 && running() && std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(cmdline, std::ios::binary);
      if (in && in.peek() != std::ifstream::traits_type::eof()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace test_support
