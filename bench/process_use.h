// What another process uses, read from /proc: processor time (the whole
// process, or its threads of one name), resident memory, descriptors and
// threads.
#pragma once
#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace bench {

// User and system time in a stat file (/proc/PID/stat or .../task/TID/stat), seconds.
inline double stat_cpu_seconds(const std::string& stat_path) {
  std::ifstream in(stat_path);
  std::string line;
  if (!std::getline(in, line)) return 0;
  // The command name may hold spaces: the fields after it start past its ')'.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stoull(field);
    if (i == 15) system = std::stoull(field);
  }
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline double process_cpu_seconds(pid_t pid) { return stat_cpu_seconds("/proc/" + std::to_string(pid) + "/stat"); }

inline std::size_t entries_of(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return 0;
  std::size_t n = 0;
  while (const dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ++n;
  closedir(dir);
  return n;
}

inline std::size_t descriptors_of(pid_t pid) { return entries_of("/proc/" + std::to_string(pid) + "/fd"); }
inline std::size_t threads_of(pid_t pid) { return entries_of("/proc/" + std::to_string(pid) + "/task"); }

// The processor time of the process's threads named `name` (their comm).
inline double threads_cpu_seconds(pid_t pid, const std::string& name) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return 0;
  double total = 0;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(tasks + "/" + e->d_name + "/comm");
    std::string found;
    if (std::getline(comm, found) && found == name) total += stat_cpu_seconds(tasks + "/" + e->d_name + "/stat");
  }
  closedir(dir);
  return total;
}

// VmRSS, KiB.
inline long resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

}  // namespace bench
