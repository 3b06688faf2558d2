// A device object that records the firmware records it is sent, for the tests
// of the transfer and of the page; every other operation is refused.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "zel7200dio/device_object.h"

namespace cfgdlg_test {

inline constexpr DWORD NOT_SUPPORTED = 0xE0000008u;

struct SentRecord {
  FwTransferRecord record;
  DWORD length;
  std::thread::id thread;
  std::chrono::steady_clock::time_point when;
};

class RecordingDevice final : public DeviceInterface {
 public:
  // Decides each call's code from the record and its index; 0 by default.
  std::function<DWORD(const FwTransferRecord&, std::size_t)> answer;
  // What operation 1 answers: 2 for a device, 5 poses as the module interface.
  DWORD kind = ZDAQ_MODULE_KIND_DEVICE;

  std::vector<SentRecord> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  // Waits at most `bound` for `count` records.
  bool wait_for(std::size_t count, std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return records_.size() >= count; });
  }

  DWORD FirmwareTransfer(const FwTransferRecord* record, DWORD length, DWORD* reply) override {
    if (reply != nullptr) *reply = 0;
    std::size_t index;
    {
      std::lock_guard lock(mutex_);
      index = records_.size();
      records_.push_back({*record, length, std::this_thread::get_id(), std::chrono::steady_clock::now()});
    }
    changed_.notify_all();
    return answer ? answer(*record, index) : 0;
  }

  DWORD InterfaceVersion() override { return 2; }
  DWORD ModuleKind() override { return kind; }
  DWORD Number() override { return 0; }
  DWORD AccessMode() override { return 0; }
  DWORD Property(DWORD, DWORD*, void*, DWORD) override { return NOT_SUPPORTED; }
  DWORD Reserved5() override { return NOT_SUPPORTED; }
  DWORD EventHandle(DWORD, HANDLE*) override { return NOT_SUPPORTED; }
  DWORD EventStatus(DWORD, ZDaqEventStatus*) override { return NOT_SUPPORTED; }
  DWORD ClearEventStatus(DWORD) override { return NOT_SUPPORTED; }
  DWORD Release() override { return NOT_SUPPORTED; }
  DWORD Reserved10() override { return 0; }
  DWORD Reserved11() override { return 0; }
  DWORD QueryModule(DWORD, DWORD, ZDaqInterface**) override { return NOT_SUPPORTED; }
  DWORD Reserved13() override { return NOT_SUPPORTED; }
  DWORD Reserved14() override { return NOT_SUPPORTED; }
  DWORD ReadUserBlock(DWORD, DWORD, void*) override { return NOT_SUPPORTED; }
  DWORD WriteUserBlock(DWORD, DWORD, const void*) override { return NOT_SUPPORTED; }
  DWORD Reserved17() override { return NOT_SUPPORTED; }
  double PassValue(const double* value) override { return *value; }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<SentRecord> records_;
};

// A firmware file: the header (magic, model, version text) and `payload_size`
// bytes of image, byte i being i * 7 + 3.
struct FirmwareFileSpec {
  std::uint32_t magic = 0x5555AAAA;
  std::string model = "MXR-7250";
  std::string version = "2.0.0.0";
  std::size_t payload_size = 300;
  std::size_t total_size = SIZE_MAX;  // cuts the file short when below 64 + payload_size
};

inline std::uint8_t payload_byte(std::size_t i) { return static_cast<std::uint8_t>(i * 7 + 3); }

inline void write_firmware(const std::string& path, const FirmwareFileSpec& spec) {
  std::vector<char> bytes(64 + spec.payload_size, 0);
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(spec.magic >> (8 * i));
  std::memcpy(bytes.data() + 4, spec.model.data(), std::min<std::size_t>(spec.model.size(), 32));
  std::memcpy(bytes.data() + 36, spec.version.data(), std::min<std::size_t>(spec.version.size(), 28));
  for (std::size_t i = 0; i < spec.payload_size; ++i) bytes[64 + i] = static_cast<char>(payload_byte(i));
  if (spec.total_size < bytes.size()) bytes.resize(spec.total_size);
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A block of a device: its model name and running firmware version.
inline SharedDeviceBlock device_block(const char* model, std::uint32_t version) {
  SharedDeviceBlock block{};
  std::memcpy(block.model_name_a, model, strnlen(model, sizeof block.model_name_a - 1));
  block.firmware_version = version;
  return block;
}

// A folder of firmware files for one test.
struct FirmwareFiles {
  std::string file(const FirmwareFileSpec& spec, const std::string& name = "fw.bin") {
    const std::string path = dir.path() + "/" + name;
    write_firmware(path, spec);
    return path;
  }
  test_support::TempDir dir{"cfgdlg"};
};

}  // namespace cfgdlg_test
