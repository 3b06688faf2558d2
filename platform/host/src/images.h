// The driver images zeldaqd runs: each loaded from a sealed copy of its file's
// bytes, shared by the devices started from it, unloaded with the last of
// them, and known as replaced once its file holds other bytes.
#pragma once
#include <sys/types.h>

#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kernel/iomgr.h"

// What says, without reading it, that a file is still the one that was read.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  timespec modified{};
  bool operator==(const FileStamp& other) const;
};

class DriverImage {
 public:
  ~DriverImage();
  DriverImage(const DriverImage&) = delete;
  DriverImage& operator=(const DriverImage&) = delete;

  kio::LoadedDriver& driver() { return *driver_; }
  // Whether the file now holds other bytes than were loaded. A file that is
  // gone replaced nothing: what runs keeps running, as a loaded driver does.
  bool replaced();

 private:
  friend class DriverImages;
  DriverImage() = default;
  std::string host_path_;
  std::mutex mutex_;
  FileStamp stamp_;  // the file when it last held the loaded bytes
  int bytes_ = -1;   // the sealed copy the image was loaded from
  // A view of the file it was read from: as on Windows, the file of a loaded
  // image cannot be deleted (the Win32 layer refuses to delete mapped files).
  void* pin_ = nullptr;
  void* module_ = nullptr;
  std::unique_ptr<kio::LoadedDriver> driver_;
};

class DriverImages {
 public:
  // The image of the file (Windows path): the one loaded when its file still
  // holds its bytes, else loaded now; null with why when the file does not
  // load or its driver entry fails.
  std::shared_ptr<DriverImage> load(const std::string& path, std::string& why);

 private:
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<DriverImage>> loaded_;  // by upper-cased path
};
