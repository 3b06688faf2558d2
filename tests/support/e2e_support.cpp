/*
 * Runs zeldaqd as a child process on a temporary root and gives tests the helpers to drive it. A
 * Daemon makes the root, points this process's machine root at it, starts the child and polls its
 * socket, then installs the driver package if asked. The root path ties the pieces together: the
 * log and the socket path derive from it, and zeldaq and set_input reach the daemon through it.
 * Forked children leave through _exit or exec and report by exit code or through a Pipe.
 */
#include "e2e_support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "host/control.h"
#include "host/wire.h"
#include "test_support.h"
#include "win32/machine.h"

namespace e2e {

namespace {
using Clock = std::chrono::steady_clock;

std::string read_file(const std::string& path) { return test_support::slurp(path); }
}  // namespace

std::string identities_unavailable() {
  return geteuid() == 0 ? std::string() : "switching to throwaway users needs root; this runs as uid " + std::to_string(geteuid());
}

bool become(const Identity& who) {
  // The user id goes last: once root is given up, the process may no longer change its groups or
  // group id.
  return setgroups(who.groups.size(), who.groups.data()) == 0 && setresgid(who.gid, who.gid, who.gid) == 0 &&
         setresuid(who.uid, who.uid, who.uid) == 0;
}

namespace {

// zeldaqd under `who`, as its unit runs it; the child's pid.
pid_t spawn_daemon_as(const Identity& who, const std::vector<std::string>& args, const std::string& log) {
  std::vector<std::string> argv{ZELDAQD_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  // Taken only after argv is complete, because growing the vector would move the strings these
  // pointers refer to.
  std::vector<char*> pointers;
  for (auto& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  const pid_t child = fork();
  if (child != 0) return child;
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // The log is opened while still root, so the new user needs no right to create it. The dup2
  // copies survive the exec; the originals close on it.
  if (out < 0 || in < 0 || dup2(in, 0) < 0 || dup2(out, 2) < 0 || !become(who)) _exit(127);
  umask(0027);
  execv(ZELDAQD_PATH, pointers.data());
  _exit(127);
}

// The root as the service's state folder is: the service user's, 0750.
void give_root(const std::string& root, const Identity& who) {
  std::error_code ec;
  // The iterator does not yield the root itself, hence the separate chown below. lchown changes a
  // link, not its target.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root, ec))
    if (lchown(entry.path().c_str(), who.uid, who.gid) != 0) std::abort();
  if (chown(root.c_str(), who.uid, who.gid) != 0 || chmod(root.c_str(), 0750) != 0) std::abort();
}

}  // namespace

Daemon::Daemon(const std::vector<std::string>& simulate, Driver driver, const std::vector<std::string>& options,
               const std::optional<Identity>& user)
    : user_(user) {
  char pattern[] = "/tmp/zeldaq-e2e-XXXXXX";
  root_ = mkdtemp(pattern);
  win32_set_root(root_);
  args_ = {"--root", root_};
  for (const auto& s : simulate) {
    args_.push_back("--simulate");
    args_.push_back(s);
  }
  args_.insert(args_.end(), options.begin(), options.end());
  if (user_) give_root(root_, *user_);
  start();
  // From here ready_ also covers the package: a failed installation makes a daemon that accepts
  // connections count as not ready.
  if (ready_ && driver == Driver::installed) ready_ = install_package();
}

void Daemon::start() {
  const std::string log = root_ + "/zeldaqd.log";
  pid_ = user_ ? spawn_daemon_as(*user_, args_, log) : test_support::spawn_program(ZELDAQD_PATH, args_, "/dev/null", log);
  // Ready once the socket accepts.
  ready_ = false;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // waitpid gives 0 only while the child runs, so a zeldaqd that exits at startup ends the wait
  // early instead of using up the 10 seconds.
  while (!ready_ && Clock::now() < deadline && waitpid(pid_, nullptr, WNOHANG) == 0) {
    ready_ = static_cast<bool>(wire::connect(wire::socket_path(root_)));
    if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Daemon::restart(std::chrono::milliseconds bound) {
  if (stop(SIGTERM, bound) != 0) return false;
  start();
  return ready_;
}

Daemon::~Daemon() {
  if (pid_ > 0) stop(SIGKILL, std::chrono::seconds(5));
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

int Daemon::stop(int signal, std::chrono::milliseconds bound) {
  // kill with -1 or 0 would signal many processes, so a daemon already stopped must return here.
  // Resetting pid_ below keeps the destructor from signalling a number the system may have reused.
  if (pid_ <= 0) return -1;
  kill(pid_, signal);
  const int status = wait_child(pid_, bound);
  pid_ = -1;
  return status;
}

std::string Daemon::log() const { return read_file(root_ + "/zeldaqd.log"); }

Run zeldaq(const std::string& root, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"--root", root};
  argv.insert(argv.end(), args.begin(), args.end());
  test_support::RunOptions options;
  options.limit = std::chrono::seconds(20);
  const test_support::ProgramRun run = test_support::run_program(ZELDAQ_PATH, argv, options);
  return {run.exit_code, run.out, run.err};
}

std::string set_input(const std::string& root, const std::string& serial, unsigned port, unsigned value) {
  wire::SimRequest set{static_cast<std::uint32_t>(wire::SimOp::SetInput), 0, 0, port, value, {}};
  wire::put_text(set.serial, serial);
  wire::SimReply reply;
  std::string why;
  if (!control::sim(root, set, reply, why)) return why;
  return reply.status == 0 ? "" : "the simulator refused: " + std::to_string(reply.status);
}

std::string firmware_file(const std::string& folder, const std::string& model, const std::string& version,
                          std::size_t image_size) {
  // The zero fill ends the header texts, whose copies stop short of their fields. image_size must
  // be at least 16, for the 4-byte version and 12 bytes of model written at offset 64.
  std::string bytes(64 + image_size, '\0');
  const std::uint32_t magic = 0x5555AAAA;
  std::memcpy(bytes.data(), &magic, 4);
  model.copy(bytes.data() + 4, 31);
  version.copy(bytes.data() + 36, 27);
  const std::uint32_t value = (std::uint32_t(version[0] - '0') << 24) | (std::uint32_t(version[2] - '0') << 16) |
                              (std::uint32_t(version[4] - '0') << 8) | std::uint32_t(version[6] - '0');
  std::memcpy(bytes.data() + 64, &value, 4);
  model.copy(bytes.data() + 68, 12);
  const std::string path = folder + "/" + model + "-" + version + ".bin";
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

pid_t spawn(const std::function<int()>& body) {
  const pid_t child = fork();
  // Without _exit the child would return into the caller's test and run its destructors too.
  if (child == 0) _exit(body());
  return child;
}

int wait_child(pid_t child, std::chrono::milliseconds bound) { return test_support::wait_child(child, bound); }

Pipe::Pipe() {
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
  // A closed pipe also wakes poll, but read then gives 0 bytes and the result is 0, so a zero byte
  // sent with put looks like a timeout.
  if (poll(&p, 1, static_cast<int>(bound.count())) == 1 && read(fds_[0], &c, 1) == 1) return c;
  return 0;
}

}  // namespace e2e
