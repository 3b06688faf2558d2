/*
 * Runs the Win32 file calls against real files in a fresh root per test and compares what they
 * report with what the host then holds. The usual path is to lay out files with host calls under
 * drive_c, make a Win32 call with a Windows path, then check its result, the error code and the
 * bytes, mode or time on disk. Windows-style calls report through GetLastError, the C runtime
 * wrappers through errno. Tests that change the umask or the current folder, which belong to the
 * whole process, put them back before an assertion on the tested call can leave the test.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "machine_fixture.h"
#include "win32/files.h"
#include "win32/move.h"

namespace {

// The helpers that read and write go straight to the host, so a wrong path mapping in the tested
// calls can't hide itself by being wrong the same way on both sides.
class Files : public MachineTest {
 protected:
  std::string drive() const { return root_ + "/drive_c"; }
  // Binary mode keeps the bytes as given. The stream is a temporary, so the file is flushed and
  // closed by the end of the statement and the next call sees it whole. An existing file is cut,
  // and a symbolic link is followed to its target.
  void write_host(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  // A file that can't be opened reads as an empty string.
  std::string read_host(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Collects names in the order the search returns them, so comparisons check the order as well.
  // After a full run the error is the one that ended it, ERROR_NO_MORE_FILES; if the search never
  // started it is FindFirstFileA's, and the list is empty.
  std::vector<std::string> find_all(const char* pattern, DWORD& error) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA data;
    HANDLE h = FindFirstFileA(pattern, &data);
    error = h == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    if (h == INVALID_HANDLE_VALUE) return names;
    // The first match is already in data when FindFirstFileA returns, hence the test at the end of
    // the loop.
    do names.emplace_back(data.cFileName);
    while (FindNextFileA(h, &data));
    // Read before FindClose, which could put its own error in place of the one that ended the
    // search.
    error = GetLastError();
    EXPECT_TRUE(FindClose(h));
    return names;
  }
};

// Parts that exist take the spelling found on the host (INF becomes inf), while a part that
// doesn't exist yet, such as New.SYS, keeps the caller's. In the third path two folders are
// followed by four "..", and the surplus ones stop at the drive's root, so etc\passwd stays under
// drive_c. A leading slash marks a host path, passed through with even its backslash intact; a
// leading backslash means the drive's root.
TEST_F(Files, WindowsPathsMapOntoDriveC) {
  struct Case { std::string path; std::string host; };
  const std::vector<Case> cases = {
      {"C:\\Windows\\INF", drive() + "/Windows/inf"},
      {"c:/WINDOWS/System32/Drivers/New.SYS", drive() + "/Windows/system32/drivers/New.SYS"},
      {"C:\\windows\\inf\\..\\..\\..\\..\\etc\\passwd", drive() + "/etc/passwd"},
      {"\\windows\\.\\sysWOW64\\", drive() + "/Windows/SysWOW64"},
      {"C:", drive()},
      {"/tmp/Some\\Thing", "/tmp/Some\\Thing"},
  };
  for (const auto& c : cases) {
    std::string host;
    ASSERT_TRUE(win32_to_host_path(c.path.c_str(), host)) << c.path;
    EXPECT_EQ(host, c.host) << c.path;
  }
  struct Bad { std::string path; DWORD error; };
  // The last path is 3 + 257 = 260 characters, which leaves no room for the terminating null
  // within MAX_PATH.
  for (const Bad& b : {Bad{"D:\\data", ERROR_PATH_NOT_FOUND}, Bad{"\\\\server\\share", ERROR_BAD_PATHNAME},
                       Bad{"", ERROR_PATH_NOT_FOUND}, Bad{"C:\\" + std::string(257, 'x'), ERROR_FILENAME_EXCED_RANGE}}) {
    std::string host;
    EXPECT_FALSE(win32_to_host_path(b.path.c_str(), host)) << b.path;
    EXPECT_EQ(GetLastError(), b.error) << b.path;
  }
}

TEST_F(Files, RelativePathsStartAtTheCurrentFolder) {
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(drive().c_str()), 0);
  std::string host;
  // The result is kept and checked only after the old folder is restored; a failed assertion here
  // would leave later tests running in this test's folder.
  const bool ok = win32_to_host_path("windows\\INF\\x.inf", host);
  ASSERT_EQ(chdir(saved), 0);
  ASSERT_TRUE(ok);
  EXPECT_EQ(host, drive() + "/Windows/inf/x.inf");
}

TEST_F(Files, WindowsFoldersExistAndReportSizesAsWindowsDoes) {
  char buffer[MAX_PATH];
  // "C:\Windows" has 10 characters. With room for 11 it fits with its null and the length comes
  // back without the null; with room for 10 it doesn't, and the return value is the size needed,
  // 11, null included.
  EXPECT_EQ(GetWindowsDirectoryA(buffer, 11), 10u);
  EXPECT_STREQ(buffer, "C:\\Windows");
  EXPECT_EQ(GetWindowsDirectoryA(buffer, 10), 11u);
  ASSERT_EQ(GetSystemDirectoryA(buffer, sizeof buffer), 19u);
  EXPECT_STREQ(buffer, "C:\\Windows\\system32");
  ASSERT_EQ(GetSystemWow64DirectoryA(buffer, sizeof buffer), 19u);
  const std::string wow64 = buffer;
  for (const std::string& folder : {std::string("C:\\Windows\\inf"), std::string("C:\\Windows\\system32\\drivers"), wow64})
    EXPECT_EQ(GetFileAttributesA(folder.c_str()), FILE_ATTRIBUTE_DIRECTORY) << folder;
}

TEST_F(Files, FindMatchesWildcardsIgnoringCase) {
  for (const char* name : {"zel7200dios.inf", "OEM1.INF", "oem2.pnf", "readme", "oem10.inf"})
    write_host(drive() + "/Windows/inf/" + name, "x");
  struct Case { const char* pattern; std::vector<std::string> names; };
  // Names come sorted without regard to case. "oem?.*" leaves out oem10.inf, as the question mark
  // stands for one character; "README.*" and "*.*" also match a name with no dot. A folder lists
  // "." and "..", but the drive's root does not.
  const std::vector<Case> cases = {
      {"C:\\Windows\\inf\\*.inf", {"OEM1.INF", "oem10.inf", "zel7200dios.inf"}},
      {"c:\\windows\\INF\\oem?.*", {"OEM1.INF", "oem2.pnf"}},
      {"C:\\Windows\\inf\\README.*", {"readme"}},
      {"C:\\Windows\\inf\\*.*", {".", "..", "OEM1.INF", "oem10.inf", "oem2.pnf", "readme", "zel7200dios.inf"}},
      {"C:\\Windows\\inf\\Zel7200DIOS.inf", {"zel7200dios.inf"}},
      {"C:\\*", {"ProgramData", "Windows"}},
  };
  for (const auto& c : cases) {
    DWORD error = 0;
    EXPECT_EQ(find_all(c.pattern, error), c.names) << c.pattern;
    EXPECT_EQ(error, ERROR_NO_MORE_FILES) << c.pattern;
  }
  struct Miss { const char* pattern; DWORD error; };
  // A folder that exists but holds no match and a folder that doesn't exist give different errors.
  for (const Miss& m : {Miss{"C:\\Windows\\inf\\*.sys", ERROR_FILE_NOT_FOUND},
                        Miss{"C:\\NoSuch\\*.inf", ERROR_PATH_NOT_FOUND}}) {
    DWORD error = 0;
    EXPECT_TRUE(find_all(m.pattern, error).empty()) << m.pattern;
    EXPECT_EQ(error, m.error) << m.pattern;
  }
  WIN32_FIND_DATAA data;
  HANDLE h = FindFirstFileA("C:\\Windows\\inf\\readme", &data);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(data.nFileSizeLow, 1u);
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
  EXPECT_TRUE(FindClose(h));
  // A closed handle is refused by a second close and by a further search step alike.
  EXPECT_FALSE(FindClose(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(FindNextFileA(h, &data));
}

TEST_F(Files, AttributesAndTheTwoKindsOfMissing) {
  write_host(drive() + "/file.txt", "x");
  write_host(drive() + "/locked.txt", "x");
  // Mode 0444 has no write bit, which must show as READONLY in place of NORMAL.
  ASSERT_EQ(chmod((drive() + "/locked.txt").c_str(), 0444), 0);
  EXPECT_EQ(GetFileAttributesA("C:\\FILE.TXT"), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(GetFileAttributesA("C:\\locked.txt"), FILE_ATTRIBUTE_READONLY);
  // Only the last name is missing here, so the file is not found; below, the folder itself is
  // missing, so the path is not found.
  EXPECT_EQ(GetFileAttributesA("C:\\none.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(GetFileAttributesA("C:\\NoDir\\none.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(Files, CopyKeepsContentAndTimeAndRefusesAnExistingTargetWhenAsked) {
  // The length is spelled out because the text begins with a null, at which a plain C string would
  // end: 3 bytes and the 7 of "payload".
  write_host(drive() + "/source.bin", std::string("\0\1\2payload", 10));
  // Access and modification time, set far in the past so that a copy stamped with the current time
  // can't pass.
  const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (drive() + "/source.bin").c_str(), times, 0), 0);
  ASSERT_TRUE(CopyFileA("C:\\Source.bin", "C:\\Windows\\system32\\drivers\\Copy.BIN", TRUE));
  const std::string copy = drive() + "/Windows/system32/drivers/Copy.BIN";
  EXPECT_EQ(read_host(copy), std::string("\0\1\2payload", 10));
  struct stat st{};
  ASSERT_EQ(stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);

  // The source now differs from the copy, so an overwrite despite the refusal would show. The
  // target is also spelled copy.bin, which must still count as the existing Copy.BIN.
  write_host(drive() + "/source.bin", "new");
  EXPECT_FALSE(CopyFileA("C:\\source.bin", "C:\\Windows\\system32\\drivers\\copy.bin", TRUE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  EXPECT_EQ(read_host(copy), std::string("\0\1\2payload", 10));
  EXPECT_TRUE(CopyFileA("C:\\source.bin", "C:\\Windows\\system32\\drivers\\copy.bin", FALSE));
  EXPECT_EQ(read_host(copy), "new");

  EXPECT_FALSE(CopyFileA("C:\\missing.bin", "C:\\x.bin", FALSE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(CopyFileA("C:\\source.bin", "C:\\NoDir\\x.bin", FALSE));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // A folder as the source is refused as access denied, not as missing.
  EXPECT_FALSE(CopyFileA("C:\\Windows", "C:\\x.bin", FALSE));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  DWORD error = 0;  // no temporary file is left behind
  EXPECT_EQ(find_all("C:\\Windows\\system32\\drivers\\*", error), (std::vector<std::string>{".", "..", "Copy.BIN"}));
}

TEST_F(Files, ACopyGetsTheSourcesModeLessTheCreatorsUmask) {
  struct Case {
    mode_t source;
    mode_t mask;
    mode_t copy;
  };
  // The expected mode is the source's with the mask's bits cleared: 0777 less 022 is 0755, and
  // 0666 less 027 is 0640. From the second case on copy.bin already exists with the mode of the
  // case before, which must not carry over.
  for (const Case& c : {Case{0777, 022, 0755}, Case{0644, 077, 0600}, Case{0640, 0, 0640}, Case{0666, 027, 0640},
                        Case{0755, 002, 0755}}) {
    write_host(drive() + "/source.bin", "bytes");
    // chmod ignores the umask, so the source has exactly the mode of the case.
    ASSERT_EQ(chmod((drive() + "/source.bin").c_str(), c.source), 0);
    const mode_t old = umask(c.mask);
    const BOOL copied = CopyFileA("C:\\source.bin", "C:\\copy.bin", FALSE);
    // Restored before the assertion, which could otherwise return with the case's mask still in
    // force.
    umask(old);
    ASSERT_TRUE(copied);
    struct stat st{};
    ASSERT_EQ(stat((drive() + "/copy.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.copy) << std::oct << c.source << " " << c.mask;
  }
}

TEST_F(Files, WhatACopyKilledMidwayLeftIsRemovedByTheNextCopyOrDeletion) {
  // A child that has exited and been waited for supplies a process id with no living process
  // behind it. _exit keeps the child from running the parent's exit handlers.
  const pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_EQ(wait_child(dead), 0);
  const std::string drivers = drive() + "/Windows/system32/drivers/";
  // The temporary name holds the target's name, the writer's process id and a random-looking
  // suffix. The three files differ in one point each: a dead writer, a living one (this process),
  // and a dead writer with another target.
  const std::string abandoned = drivers + "x.sys.~copy-" + std::to_string(dead) + ".Ab12Cd";
  const std::string in_progress = drivers + "x.sys.~copy-" + std::to_string(getpid()) + ".Ef34Gh";
  const std::string other = drivers + "y.sys.~copy-" + std::to_string(dead) + ".Ij56Kl";
  for (const std::string& path : {abandoned, in_progress, other}) write_host(path, "half");
  write_host(drive() + "/source.bin", "whole");
  ASSERT_TRUE(CopyFileA("C:\\source.bin", "C:\\Windows\\system32\\drivers\\x.sys", FALSE));
  EXPECT_EQ(access(abandoned.c_str(), F_OK), -1);
  EXPECT_EQ(access(in_progress.c_str(), F_OK), 0);  // its writer lives
  EXPECT_EQ(access(other.c_str(), F_OK), 0);        // a copy to another file

  // The leftover is made again to show that deleting the target clears it too, not only copying.
  write_host(abandoned, "half");
  ASSERT_TRUE(DeleteFileA("C:\\Windows\\system32\\drivers\\x.sys"));
  EXPECT_EQ(access(abandoned.c_str(), F_OK), -1);
}

TEST_F(Files, DeleteAndCreateDirectory) {
  EXPECT_TRUE(CreateDirectoryA("C:\\Pkg", nullptr));
  EXPECT_FALSE(CreateDirectoryA("c:\\PKG", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // A missing parent is an error; it is not created along the way.
  EXPECT_FALSE(CreateDirectoryA("C:\\No\\Such", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  write_host(drive() + "/Pkg/a.inf", "x");
  // DeleteFileA takes files only, so a folder is refused and stays for the deletion below.
  EXPECT_FALSE(DeleteFileA("C:\\Pkg"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(DeleteFileA("C:\\pkg\\A.INF"));
  EXPECT_FALSE(DeleteFileA("C:\\pkg\\A.INF"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(Files, TheCRuntimeTakesWindowsPaths) {
  ASSERT_TRUE(CreateDirectoryA("C:\\Data", nullptr));
  // The "t" must not translate line ends: the text already holds \r\n and is expected back byte
  // for byte.
  FILE* f = win32_fopen("C:\\data\\Export.TXT", "wt");
  ASSERT_NE(f, nullptr);
  std::fputs("[MAPKEEPER4]\r\n", f);
  std::fclose(f);
  EXPECT_EQ(read_host(drive() + "/Data/Export.TXT"), "[MAPKEEPER4]\r\n");
  EXPECT_EQ(win32_rename("c:\\DATA\\export.txt", "C:\\Data\\Backup.txt"), 0);
  f = win32_fopen("C:\\DATA\\BACKUP.TXT", "rb");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_EQ(win32_remove("C:\\data\\backup.txt"), 0);
  EXPECT_EQ(win32_fopen("C:\\data\\backup.txt", "r"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  // Only the C drive is mapped, and through errno another drive looks like a missing file, even
  // when opened for writing.
  EXPECT_EQ(win32_fopen("E:\\x.txt", "w"), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

// Writers are root's tools in folders members may write: nothing a member put
// at the name is written through. A link there is refused (EACCES), and so is
// another user's file (root's and the caller's own are written as ever); an
// existing file is cut only once it is known to be the right one.
TEST_F(Files, AFileOpenedForWritingIsNeverALinkNorAnotherUsersFile) {
  ASSERT_TRUE(CreateDirectoryA("C:\\Out", nullptr));
  const std::string out = drive() + "/Out";
  const std::string victim = drive() + "/victim";
  struct Case {
    const char* what;
    const char* mode;
    bool others_file;  // a file of uid 4242 (root only) instead of a link
  };
  const Case cases[] = {{"a link, w", "wb", false}, {"a link, a", "ab", false}, {"a link, w+", "w+b", false},
                        {"another user's file, w", "wb", true}, {"another user's file, a", "a", true}};
  for (const auto& c : cases) {
    if (c.others_file && geteuid() != 0) continue;  // only root can give a file away
    write_host(victim, "root's own");
    const std::string target = out + "/list.txt";
    // Removes the link itself, not the file it points to. Left in place, the link of one case
    // would lead write_host in a later one through to the victim.
    std::remove(target.c_str());
    if (c.others_file) {
      write_host(target, "theirs");
      ASSERT_EQ(chown(target.c_str(), 4242, 4242), 0);
    } else {
      ASSERT_EQ(symlink(victim.c_str(), target.c_str()), 0);
    }
    // Cleared so that an EACCES left by an earlier case can't satisfy the check.
    errno = 0;
    EXPECT_EQ(win32_fopen("C:\\Out\\list.txt", c.mode), nullptr) << c.what;
    EXPECT_EQ(errno, EACCES) << c.what;
    EXPECT_EQ(read_host(victim), "root's own") << c.what;
    if (c.others_file) EXPECT_EQ(read_host(target), "theirs") << c.what;
  }
  std::remove((out + "/list.txt").c_str());
  // Longer than the text written next, so any bytes left by a missing truncation would show.
  write_host(out + "/mine.txt", "old and long");
  FILE* f = win32_fopen("C:\\Out\\mine.txt", "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("new", f);
  std::fclose(f);
  EXPECT_EQ(read_host(out + "/mine.txt"), "new");
  f = win32_fopen("C:\\Out\\mine.txt", "ab");
  ASSERT_NE(f, nullptr);
  std::fputs("+", f);
  std::fclose(f);
  EXPECT_EQ(read_host(out + "/mine.txt"), "new+");
  // With "x" an existing file is an error, even one the caller owns.
  EXPECT_EQ(win32_fopen("C:\\Out\\mine.txt", "wbx"), nullptr);
  EXPECT_EQ(errno, EEXIST);
  // A copy takes its target's name: a link or another user's file there is refused too.
  write_host(out + "/source.txt", "copied");
  ASSERT_EQ(symlink(victim.c_str(), (out + "/linked.txt").c_str()), 0);
  EXPECT_FALSE(CopyFileA("C:\\Out\\source.txt", "C:\\Out\\linked.txt", FALSE));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(read_host(victim), "root's own");
  if (geteuid() == 0) {
    write_host(out + "/theirs.txt", "theirs");
    ASSERT_EQ(chown((out + "/theirs.txt").c_str(), 4242, 4242), 0);
    EXPECT_FALSE(CopyFileA("C:\\Out\\source.txt", "C:\\Out\\theirs.txt", FALSE));
    EXPECT_EQ(read_host(out + "/theirs.txt"), "theirs");
    // The machine root's owner's files are not another user's: zeldaqd's user
    // installs drivers from the store, and root's installer replaces them.
    struct stat machine {};
    // The root's owner is noted so that it can be given back at the end.
    ASSERT_EQ(stat(win32_root().c_str(), &machine), 0);
    // From here user 4343 owns the machine root, so a file of theirs may be replaced, while one of
    // user 4242 is still refused.
    ASSERT_EQ(chown(win32_root().c_str(), 4343, 4343), 0);
    write_host(out + "/services.txt", "the service's");
    ASSERT_EQ(chown((out + "/services.txt").c_str(), 4343, 4343), 0);
    EXPECT_TRUE(CopyFileA("C:\\Out\\source.txt", "C:\\Out\\services.txt", FALSE));
    EXPECT_EQ(read_host(out + "/services.txt"), "copied");
    f = win32_fopen("C:\\Out\\theirs.txt", "wb");
    EXPECT_EQ(f, nullptr);
    ASSERT_EQ(chown(win32_root().c_str(), machine.st_uid, machine.st_gid), 0);
  }
  // The caller's own existing file is replaced as usual.
  EXPECT_TRUE(CopyFileA("C:\\Out\\source.txt", "C:\\Out\\mine.txt", FALSE));
  EXPECT_EQ(read_host(out + "/mine.txt"), "copied");
}

// A file written beside its target takes the target's place in one step, and
// only when asked to replace it; write-through is the form a program uses
// when the new contents must outlive a crash.
TEST_F(Files, AMoveReplacesItsTargetOnlyWhenAsked) {
  ASSERT_TRUE(CreateDirectoryA("C:\\Data", nullptr));
  write_host(drive() + "/Data/new.txt", "new");
  write_host(drive() + "/Data/old.txt", "old");
  EXPECT_FALSE(MoveFileExA("C:\\data\\new.txt", "C:\\data\\old.txt", 0));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(read_host(drive() + "/Data/old.txt"), "old");
  constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x2;
  // A flag that isn't supported fails the whole call, even beside a valid one, and moves nothing;
  // the next move still needs new.txt in place.
  EXPECT_FALSE(MoveFileExA("C:\\data\\new.txt", "C:\\data\\old.txt", MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(MoveFileExA("C:\\data\\new.txt", "C:\\data\\old.txt", MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
  EXPECT_EQ(read_host(drive() + "/Data/old.txt"), "new");
  EXPECT_EQ(GetFileAttributesA("C:\\data\\new.txt"), INVALID_FILE_ATTRIBUTES);
  // The move above took new.txt away, so now the source is what's missing.
  EXPECT_FALSE(MoveFileExA("C:\\data\\new.txt", "C:\\data\\other.txt", MOVEFILE_WRITE_THROUGH));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
