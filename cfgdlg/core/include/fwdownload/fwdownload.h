// The firmware download without a window: the check of a firmware file against
// a device and the transfer of its image through operation 19 of the device
// object. The download page and the command-line download both run this, so a
// module sees the same records at the same pace whichever started them.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/shared_block.h"
#include "zel7200dio/device_object.h"

namespace fwdownload {

// The firmware file: a header of this size, then the image.
inline constexpr std::size_t HEADER_SIZE = 64;
inline constexpr std::uint32_t FILE_MAGIC = 0x5555AAAA;

// What the check compares a file with: the device's model name and running version.
struct DeviceFirmware {
  std::string model;
  std::uint32_t version = 0;
};
DeviceFirmware device_firmware(const SharedDeviceBlock& block);

// "a.b.c.d", each byte of `version` in decimal from the most significant down.
std::string version_text(std::uint32_t version);

enum class FileVerdict {
  Unreadable,   // not a regular file that could be opened: nothing to say
  TooShort,     // fewer bytes than a header
  NotFirmware,  // wrong magic
  TooLarge,     // an image whose blocks would reach past the module's flash
  OtherModel,   // made for another model (the name compares case-sensitively)
  NotNewer,     // for this model, but not above the device's version (or not comparable): ask first
  Newer,        // for this model and newer
};

struct FileCheck {
  FileVerdict verdict = FileVerdict::Unreadable;
  std::string model;         // from the header, once the magic matched
  std::string version_text;  // from the header, once the model matched
  std::uint32_t version = 0;
  bool comparable = true;    // false: a digit place below '0', whose value no order holds
};
FileCheck check_file(const std::string& path, const DeviceFirmware& device);

// The fixed pauses the module's flash needs; the transfer never waits for replies.
struct Pacing {
  std::chrono::milliseconds erase{500};
  std::chrono::milliseconds block{20};
  std::chrono::milliseconds failed_block_extra{20};
  std::chrono::milliseconds before_finish{2000};
};

// Told the steps of a transfer, on the thread that runs it.
class Progress {
 public:
  virtual void started(int blocks) = 0;
  virtual void erasing(std::uint32_t address) = 0;
  virtual void block_done() = 0;
  // Before the pause that precedes the finish record; never when nothing was sent.
  virtual void finishing() {}

 protected:
  ~Progress() = default;
};

enum class Outcome {
  Finished,      // the module confirmed the finish command
  Unreadable,    // the file could not be read; nothing was sent
  FinishFailed,  // the finish command failed; the module keeps no new image
};

// Erases, programs and finishes the image of the file at `path` on `device`.
// Blocks for the whole transfer. Products pass no pacing; only tests shorten it.
// An image whose blocks would reach past the flash is not read and nothing is
// sent (Unreadable), as a file that changed since its check would be.
Outcome download(DeviceInterface& device, const std::string& path, Progress& progress, const Pacing& pacing = {});

}  // namespace fwdownload
