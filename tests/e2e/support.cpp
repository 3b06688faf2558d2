/*
 * Runs the daemon and its command-line tool as child processes over a throwaway root directory,
 * and gives tests forked children and a pipe to coordinate them. A Daemon creates the root, starts
 * the program on it and polls its socket until a connection succeeds. Program output goes to files
 * under the root and is read back from there. Stopping the daemon, running the tool and waiting
 * for a spawned child all end in wait_child, which bounds the wait.
 */
#include "support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "host/wire.h"
#include "win32/machine.h"

namespace e2e {

namespace {
using Clock = std::chrono::steady_clock;

[[noreturn]] void exec_with_output(const std::vector<std::string>& argv, const std::string& out, const std::string& err) {
  const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(o, 1);
  dup2(e, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  // Reached only when execv fails; 127 then becomes the exit status the parent sees.
  _exit(127);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}
}  // namespace

Daemon::Daemon(const std::vector<std::string>& simulate) {
  char pattern[] = "/tmp/zeldaq-e2e-XXXXXX";
  root_ = mkdtemp(pattern);
  win32_set_root(root_);
  std::vector<std::string> argv{ZELDAQD_PATH, "--root", root_};
  for (const auto& s : simulate) {
    argv.push_back("--simulate");
    argv.push_back(s);
  }
  pid_ = fork();
  if (pid_ == 0) exec_with_output(argv, "/dev/null", root_ + "/zeldaqd.log");
  // Ready once the socket accepts.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // waitpid returns 0 while the child runs, so a daemon that exits early ends the loop at once
  // with ready_ still false.
  while (!ready_ && Clock::now() < deadline && waitpid(pid_, nullptr, WNOHANG) == 0) {
    ready_ = static_cast<bool>(wire::connect(wire::socket_path(root_)));
    if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Daemon::~Daemon() {
  // After an explicit stop pid_ is -1 and nothing is signalled again. The process has to end
  // before its root is removed.
  if (pid_ > 0) stop(SIGKILL, std::chrono::seconds(5));
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

int Daemon::stop(int signal, std::chrono::milliseconds bound) {
  if (pid_ <= 0) return -1;
  kill(pid_, signal);
  const int status = wait_child(pid_, bound);
  pid_ = -1;
  return status;
}

std::string Daemon::log() const { return read_file(root_ + "/zeldaqd.log"); }

Run zeldaq(const std::string& root, const std::vector<std::string>& args) {
  std::vector<std::string> argv{ZELDAQ_PATH, "--root", root};
  argv.insert(argv.end(), args.begin(), args.end());
  // Each run truncates these files, so runs on one root must not overlap.
  const std::string out = root + "/zeldaq.out", err = root + "/zeldaq.err";
  const pid_t child = fork();
  if (child == 0) exec_with_output(argv, out, err);
  const int status = wait_child(child, std::chrono::seconds(20));
  return {status, read_file(out), read_file(err)};
}

pid_t spawn(const std::function<int()>& body) {
  const pid_t child = fork();
  // Returning instead would carry on the caller's code in a second process.
  if (child == 0) _exit(body());
  return child;
}

int wait_child(pid_t child, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(child, &status, WNOHANG);
    // Death by a signal gives -1, so a daemon stopped with SIGKILL reports -1, not an exit code.
    if (done == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0) return -1;
    if (Clock::now() >= deadline) {
      kill(child, SIGKILL);
      // Blocks until the killed child is reaped, leaving no zombie.
      waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

Pipe::Pipe() {
  // Both ends survive fork but close on exec, so launched programs don't inherit them.
  if (pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
}

Pipe::~Pipe() {
  close(fds_[0]);
  close(fds_[1]);
}

void Pipe::put(char c) {
  if (write(fds_[1], &c, 1) != 1) std::abort();
}

char Pipe::get(std::chrono::milliseconds bound) {
  pollfd p{fds_[0], POLLIN, 0};
  char c = 0;
  // 0 means that no byte came within the bound, so put('\0') can't serve as a signal.
  if (poll(&p, 1, static_cast<int>(bound.count())) == 1 && read(fds_[0], &c, 1) == 1) return c;
  return 0;
}

}  // namespace e2e
