// IsDeviceUsing against a real program that has the device's library loaded.
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <thread>

#include "devices_fixture.h"
#include "setwright/queries.h"
#include "test_support.h"

namespace {

const std::string k7210 = "USB\\VID_2E7B&PID_7210&MI_00";
const std::string kLibrary = "C:\\Windows\\system32\\Zel7200dio.dll";
// Where IsDeviceUsing keeps its copy of the library while it tries to delete the original. It must
// be gone again after a normal run.
const std::string kScratch = "C:\\Windows\\system32\\Zel7200dios.dll";

// Refuses every open of the file `name` of one folder while it lives: the
// kernel asks it before each open. Needs CAP_SYS_ADMIN; `why` says what was
// missing otherwise.
class OpenRefuser {
 public:
  // The leading slash makes the later suffix test match a whole file name, not the tail of a
  // longer one.
  OpenRefuser(const std::string& folder, std::string name) : name_("/" + std::move(name)) {
    // Permission events need the content class. Non-blocking mode keeps a read from hanging when
    // no event is waiting.
    fd_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY);
    if (fd_ < 0) {
      why = std::string("fanotify_init: ") + std::strerror(errno);
    } else if (fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, folder.c_str()) != 0) {
      why = std::string("fanotify_mark: ") + std::strerror(errno);
    } else {
      // Started only once the mark is in place, so after a failed setup the thread is not joinable
      // and the destructor skips the join.
      thread_ = std::thread([this] { Serve(); });
    }
  }
  ~OpenRefuser() {
    // The order matters: the flag ends the loop, the join waits for it, and only then is the
    // descriptor closed that the thread polls and reads.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);  // lets any open still asked about through
  }
  std::string why;

 private:
  void Serve() {
    alignas(fanotify_event_metadata) char events[4096];
    while (!stop_) {
      pollfd ready{fd_, POLLIN, 0};
      // The 50 ms timeout is what lets the loop notice the stop flag when nobody opens a file.
      if (poll(&ready, 1, 50) <= 0) continue;
      ssize_t n = read(fd_, events, sizeof events);
      for (auto* event = reinterpret_cast<fanotify_event_metadata*>(events); FAN_EVENT_OK(event, n);
           event = FAN_EVENT_NEXT(event, n)) {
        // An event without a descriptor, such as a queue overflow, names no file and takes no
        // answer.
        if (event->fd < 0) continue;
        // The opener stays blocked until it is answered, so opens of other files in the folder
        // must be allowed explicitly.
        const fanotify_response answer{event->fd, static_cast<__u32>(Refused(event->fd) ? FAN_DENY : FAN_ALLOW)};
        static_cast<void>(write(fd_, &answer, sizeof answer));
        // The kernel opened this descriptor for the listener, so each event would leak one if it
        // were not closed here.
        close(event->fd);
      }
    }
  }
  bool Refused(int fd) const {
    char target[PATH_MAX];
    const ssize_t length = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
    // readlink adds no terminator, so the length bounds the view. If the link cannot be read, the
    // open is allowed.
    return length > 0 && std::string_view(target, static_cast<std::size_t>(length)).ends_with(name_);
  }

  const std::string name_;
  int fd_ = -1;
  // Written by the destructor's thread and read by the serving one, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class Using : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    Stage({k7210 + "\\1", {k7210}, true, true});
    // A real shared library, since the holder must be able to load it.
    WriteFile(kLibrary, test_support::slurp(TEST_LIBRARY_PATH));
  }
  std::string Host(const std::string& path) const {
    std::string host;
    EXPECT_TRUE(win32_to_host_path(path.c_str(), host));
    return host;
  }
  // Gives 0 for a missing file. The tests take an unchanged number as the sign that the library
  // was not deleted and put back.
  ino_t Inode(const std::string& path) const {
    struct stat st {};
    return stat(Host(path).c_str(), &st) == 0 ? st.st_ino : 0;
  }
};

TEST_F(Using, ALibraryLoadedByAProgramIsInUseAndStaysAsItWas) {
  const std::string bytes = test_support::slurp(Host(kLibrary));
  Holder holder(Host(kLibrary), root_);
  ASSERT_TRUE(holder.Loaded());
  const ino_t before = Inode(kLibrary);
  EXPECT_TRUE(IsDeviceUsing(k7210.c_str()));
  EXPECT_EQ(Inode(kLibrary), before);
  EXPECT_FALSE(FileExists(kScratch));
  EXPECT_EQ(holder.Release(), 0);

  // Nobody has it now: it is deleted and put back, and the answer is no.
  EXPECT_FALSE(IsDeviceUsing(k7210.c_str()));
  EXPECT_EQ(test_support::slurp(Host(kLibrary)), bytes);
  EXPECT_FALSE(FileExists(kScratch));
}

// The library is deleted and its copy cannot be read back: the copy is all
// that is left of it, so it stays, and the run says where it is.
TEST_F(Using, ALibraryThatCannotBePutBackKeepsItsCopy) {
  const std::string bytes = test_support::slurp(Host(kLibrary));
  const std::string system32 = Host("C:\\Windows\\system32");
  {
    // The inner block ends the refuser before the copy is read below; otherwise the test's own
    // open would be refused too.
    OpenRefuser refuser(system32, "Zel7200dios.dll");
    if (!refuser.why.empty()) GTEST_SKIP() << "cannot refuse opens here (" << refuser.why << ")";
    const Outcome run = Setwright({"IsDeviceUsing", k7210});
    EXPECT_EQ(run.exit_code, 17);
    EXPECT_NE(run.out.find("its copy is " + kScratch), std::string::npos) << run.out;
  }
  EXPECT_EQ(test_support::slurp(system32 + "/Zel7200dios.dll"), bytes);
}

TEST_F(Using, ALibraryInTheWow64FolderCountsToo) {
  const std::string wow = "C:\\Windows\\SysWOW64\\Zel7200dio.dll";
  ASSERT_TRUE(CopyFileA(kLibrary.c_str(), wow.c_str(), FALSE));
  // Leaves the library in the Wow64 folder alone, so a yes can only come from there.
  ASSERT_TRUE(DeleteFileA(kLibrary.c_str()));
  Holder holder(Host(wow), root_);
  ASSERT_TRUE(holder.Loaded());
  EXPECT_TRUE(IsDeviceUsing(k7210.c_str()));
  EXPECT_TRUE(FileExists(wow));
  EXPECT_FALSE(FileExists("C:\\Windows\\SysWOW64\\Zel7200dios.dll"));
}

TEST_F(Using, APartOfAnIdFindsTheDeviceButNoProductSoTheLibraryIsLeftAlone) {
  const ino_t before = Inode(kLibrary);
  // The id must match a product in full before its library is known, so there is nothing to try
  // and the answer is no.
  EXPECT_FALSE(IsDeviceUsing("PID_7210"));
  EXPECT_EQ(Inode(kLibrary), before);
}

TEST_F(Using, OnlyPresentDevicesOfTheMakersClassAreAsked) {
  Stage({"USB\\VID_2E7B&PID_7220&MI_00\\2", {"USB\\VID_2E7B&PID_7220&MI_00"}, true, true, 0, "", kOtherClass});
  WriteFile("C:\\Windows\\system32\\Zel7200dio.dll", test_support::slurp(TEST_LIBRARY_PATH));
  // Taken after the write above, so that only a change made by the query itself would show.
  const ino_t before = Inode(kLibrary);
  EXPECT_FALSE(IsDeviceUsing("USB\\VID_2E7B&PID_7220&MI_00"));
  EXPECT_EQ(Inode(kLibrary), before);
}

}  // namespace
