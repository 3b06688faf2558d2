// What the end-to-end tests share: a zeldaqd of their own in a fresh root,
// zeldaq runs, and child processes that report back through their exit code.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/ioctl.h"
#include "common/records.h"
#include "common/shared_block.h"
#include "zeldaqutil/zeldaqutil.h"

namespace e2e {

// Whether a daemon's modules get the family's driver package: on a fresh root
// a module has no driver until the package is installed.
enum class Driver { installed, none };

// The family's package (in the build's package folder) installed on the
// present modules of the family by hardware id, as an installer does, or
// only staged in the driver store when none is present; false when that fails.
bool install_package();
// The same with the family's INF at `inf` (a package folder of the test's own).
bool install_package_from(const std::string& inf);

// The device tree as installers change it (through the setup library, the
// configuration manager and newdev), by instance id.
// The node's problem number; -1 when it is not present.
int node_problem(const std::string& instance_id);
// The node's status flags (DN_*); 0 when it is not present.
unsigned long node_status(const std::string& instance_id);
bool set_node_enabled(const std::string& instance_id, bool enabled);
// Applies a property change (DICS_*, in `scope`) to the node as Device
// Manager does: the error, or 0 with `restart` set when the system asks for
// a restart to complete it.
unsigned long change_node_state(const std::string& instance_id, unsigned long state_change, unsigned long scope,
                                bool& restart);
// Removes the node as Device Manager does; `restart` set when the system asks
// for a restart to complete the removal.
bool remove_node(const std::string& instance_id, bool& restart);
bool reenumerate();
// Takes the family's package off the machine as an uninstaller does: its
// devices' nodes removed, every published copy uninstalled, its files deleted.
bool uninstall_package();

// A user of the test's own making, which no account on the host has: a
// forked child takes it with setgroups, setresgid and setresuid.
struct Identity {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;  // supplementary
};
// Empty when this process may switch identities (it runs as root), else why not.
std::string identities_unavailable();
// Switches the calling process (a forked child) to `who`; false when refused.
bool become(const Identity& who);

// A zeldaqd child serving a fresh temporary root, which becomes this
// process's machine root too. With Driver::installed its modules are served
// once it is ready. Stopped (and the root removed) on destruction.
class Daemon {
 public:
  // `options` go to zeldaqd after the simulated modules (for example --usb);
  // with `user`, zeldaqd runs as its service unit runs it: under that identity
  // with umask 0027, the root made that identity's (0750).
  explicit Daemon(const std::vector<std::string>& simulate, Driver driver = Driver::installed,
                  const std::vector<std::string>& options = {}, const std::optional<Identity>& user = std::nullopt);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  const std::string& root() const { return root_; }
  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  // Sends `signal` and waits at most `bound` for the exit; the exit status, or
  // -1 when it did not end in time (it is then killed).
  int stop(int signal, std::chrono::milliseconds bound);
  // Stops zeldaqd in order (SIGTERM, waiting at most `bound`) and starts it
  // again on the same root, as the machine's restart would; its log starts
  // afresh. True once it is ready.
  bool restart(std::chrono::milliseconds bound);
  std::string log() const;

 private:
  void start();

  std::vector<std::string> args_;
  std::optional<Identity> user_;
  std::string root_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

struct Run {
  int status;
  std::string out;
  std::string err;
};
// Runs zeldaq with `args` under the daemon's root; bounded.
Run zeldaq(const std::string& root, const std::vector<std::string>& args);
// Sets input port `port` of the simulated module `serial`: empty, or why not.
std::string set_input(const std::string& root, const std::string& serial, unsigned port, unsigned value);

// A firmware file in `folder`: the 64-byte header naming `model` and
// `version` ("1.0.4.0"), then an image of `image_size` bytes that starts
// with the record the module reads its version and model from. Its path.
std::string firmware_file(const std::string& folder, const std::string& model, const std::string& version,
                          std::size_t image_size);

// A forked child running `body`; its return value is the exit code.
pid_t spawn(const std::function<int()>& body);
// The child's exit code, or -1 when it did not end within `bound` (it is then
// killed) or was killed by a signal.
int wait_child(pid_t child, std::chrono::milliseconds bound);

// A one-way byte channel between a parent and its child.
class Pipe {
 public:
  Pipe();
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void put(char c);
  // The next byte, or 0 when none comes within `bound`.
  char get(std::chrono::milliseconds bound);

 private:
  int fds_[2];
};

// A device handle of this process, closed on destruction.
struct Opened {
  Opened(DWORD device_number, DWORD access_mode)
      : status(DeviceOpenKernDevice(device_number, access_mode, sizeof(SharedDeviceBlock), &handle, &view)),
        block(static_cast<SharedDeviceBlock*>(view)) {}
  ~Opened() { close(); }
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;
  void close() {
    DeviceCloseKernDevice(sizeof(SharedDeviceBlock), handle, view);
    handle = INVALID_HANDLE_VALUE;
    view = block = nullptr;
  }
  DWORD ioctl(DWORD code, const void* input = nullptr, DWORD input_length = 0, void* output = nullptr,
              DWORD output_length = 0) const {
    return DeviceIoctlWrapper(handle, code, input, input_length, output, output_length, nullptr);
  }

  HANDLE handle = INVALID_HANDLE_VALUE;
  PVOID view = nullptr;
  DWORD status;
  SharedDeviceBlock* block;
};

// Port reads in a loop on one handle until one fails: a request in flight
// while its module goes away.
class ReadsUntilFailure {
 public:
  explicit ReadsUntilFailure(Opened& handle)
      : reader_([this, &handle] {
          const PortRange range{0, 2, 0};
          std::uint8_t bytes[2];
          while (!stop_ && (last_ = handle.ioctl(IOCTL_DIO_READ_INPUT, &range, sizeof range, bytes, 2)) == 0) {
          }
        }) {}
  ~ReadsUntilFailure() { stop(); }
  ReadsUntilFailure(const ReadsUntilFailure&) = delete;
  ReadsUntilFailure& operator=(const ReadsUntilFailure&) = delete;
  // The failed read's code, waited for up to `bound`; 0 when none failed.
  DWORD failure(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (last_ == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop();
    return last_;
  }

 private:
  void stop() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }
  std::atomic<bool> stop_{false};
  std::atomic<DWORD> last_{0};
  std::thread reader_;
};

// A test with its own daemon serving `modules`, each configured with the lowest
// free device number in the order given (the first is device 0).
class ConfiguredTest : public ::testing::Test {
 protected:
  explicit ConfiguredTest(std::vector<std::string> modules) : daemon(std::move(modules)) {}
  void SetUp() override {
    ASSERT_TRUE(daemon.ready()) << daemon.log();
    const e2e::Run run = zeldaq(daemon.root(), {"configure"});
    ASSERT_EQ(run.status, 0) << run.err;
  }
  Daemon daemon;
};

}  // namespace e2e
