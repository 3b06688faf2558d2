// zeldaqutil on Windows: the driver reached through its device interface, as
// a program reaches any driver there. Run only where the driver is installed.
//
// A device number is the position of the device's interface among the
// present interfaces of the driver's class; the description is the device's
// friendly name.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/delivery.h"
#include "common/ioctl.h"
#include "common/records.h"
#include "common/shared_block.h"
#include "common/status.h"
#include "win32/setupapi.h"
#include "win32/winternl.h"
#include "zeldaqutil/zeldaqutil.h"

namespace {

constexpr DWORD PRESENT_INTERFACES = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;

// The device set of the driver's class with the interface and device of
// `number` selected; closes the set when it goes.
class DeviceOfNumber {
 public:
  explicit DeviceOfNumber(DWORD number)
      : set_(SetupDiGetClassDevsA(&ZEL_DEVICE_INTERFACE_CLASS, nullptr, nullptr, PRESENT_INTERFACES)) {
    interface_.cbSize = sizeof interface_;
    device_.cbSize = sizeof device_;
    found_ = set_ != INVALID_HANDLE_VALUE &&
             SetupDiEnumDeviceInterfaces(set_, nullptr, &ZEL_DEVICE_INTERFACE_CLASS, number, &interface_) &&
             SetupDiGetDeviceInterfaceDetailA(set_, &interface_, nullptr, 0, &detail_size_, &device_) == FALSE &&
             GetLastError() == ERROR_INSUFFICIENT_BUFFER;
  }
  ~DeviceOfNumber() {
    if (set_ != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set_);
  }
  DeviceOfNumber(const DeviceOfNumber&) = delete;
  DeviceOfNumber& operator=(const DeviceOfNumber&) = delete;

  bool found() const { return found_; }
  HDEVINFO set() const { return set_; }
  SP_DEVINFO_DATA* device() { return &device_; }

  // The interface's path, for CreateFile; empty when it cannot be read.
  std::string path() {
    std::vector<std::uint8_t> storage(detail_size_);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage.data());
    detail->cbSize = sizeof *detail;
    if (!SetupDiGetDeviceInterfaceDetailA(set_, &interface_, detail, detail_size_, nullptr, nullptr)) return {};
    return detail->DevicePath;
  }

 private:
  HDEVINFO set_;
  SP_DEVICE_INTERFACE_DATA interface_{};
  SP_DEVINFO_DATA device_{};
  DWORD detail_size_ = 0;
  bool found_ = false;
};

// The driver's completion status itself, which DeviceIoControl would turn
// into a Windows error code.
DWORD control(HANDLE handle, DWORD code, const void* input, DWORD input_length, void* output, DWORD output_length) {
  IO_STATUS_BLOCK io{};
  const NTSTATUS status = NtDeviceIoControlFile(handle, nullptr, nullptr, nullptr, &io, code, const_cast<void*>(input),
                                                input_length, output, output_length);
  return static_cast<DWORD>(status);
}

// This process's view of the block: its address as the driver maps it.
void* shared_block(HANDLE handle) {
  std::uint64_t address = 0;
  if (control(handle, IOCTL_DAQ_GET_SHARED_BLOCK, nullptr, 0, &address, sizeof address) != 0) return nullptr;
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(address));
}

}  // namespace

DWORD DeviceOpenKernDevice(DWORD deviceNumber, DWORD accessMode, DWORD blockSize, HANDLE* handle, PVOID* block) {
  if (!handle || !block) return static_cast<DWORD>(ZEL_E_NULL_POINTER);
  *handle = INVALID_HANDLE_VALUE;
  *block = nullptr;
  if (accessMode > 1) return static_cast<DWORD>(ZEL_E_UNKNOWN_KIND);
  if (blockSize != sizeof(SharedDeviceBlock)) return static_cast<DWORD>(ZEL_E_VALUE_NOT_ALLOWED);
  DeviceOfNumber device(deviceNumber);
  const std::string path = device.found() ? device.path() : std::string();
  if (path.empty()) return static_cast<DWORD>(ZEL_E_NOT_CONNECTED);
  // Write access makes the handle the device's control handle when none is open.
  const DWORD access = accessMode == 1 ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
  const HANDLE opened = CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (opened == INVALID_HANDLE_VALUE) return GetLastError();
  void* view = shared_block(opened);
  if (view == nullptr) {
    CloseHandle(opened);
    return static_cast<DWORD>(ZEL_E_NO_RESOURCES);
  }
  // The identification and firmware fields of the block are refreshed only by
  // the description request; the device's users read them from the block.
  DeviceDescription description;
  control(opened, IOCTL_DAQ_GET_DESCRIPTION, nullptr, 0, &description, sizeof description);
  *handle = opened;
  *block = view;
  return 0;
}

// The driver unmaps the block when its handle closes.
DWORD DeviceCloseKernDevice(DWORD, HANDLE handle, PVOID) {
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return 0;
  return CloseHandle(handle) ? 0 : GetLastError();
}

DWORD DeviceIoctlWrapper(HANDLE handle, DWORD ioControlCode, const void* input, DWORD inputLength, void* output,
                         DWORD outputLength, void*) {
  return control(handle, ioControlCode, input, inputLength, output, outputLength);
}

DWORD DeviceGetDescription(DWORD deviceNumber, DWORD* count, void* buffer) {
  if (!count) return static_cast<DWORD>(ZEL_E_NULL_POINTER);
  DeviceOfNumber device(deviceNumber);
  if (!device.found()) return static_cast<DWORD>(ZEL_E_NOT_CONNECTED);
  DWORD size = 0;
  SetupDiGetDeviceRegistryPropertyW(device.set(), device.device(), SPDRP_FRIENDLYNAME, nullptr, nullptr, 0, &size);
  std::vector<std::uint8_t> name(size);
  if (size == 0 || !SetupDiGetDeviceRegistryPropertyW(device.set(), device.device(), SPDRP_FRIENDLYNAME, nullptr,
                                                      name.data(), size, nullptr))
    return GetLastError();
  return deliver(name, count, buffer);
}

DWORD DeviceSetDescription(DWORD deviceNumber, DWORD count, const void* buffer) {
  if (!buffer && count != 0) return static_cast<DWORD>(ZEL_E_NULL_POINTER);
  DeviceOfNumber device(deviceNumber);
  if (!device.found()) return static_cast<DWORD>(ZEL_E_NOT_CONNECTED);
  // Up to the first NUL, which the stored name always ends in.
  std::u16string text(static_cast<const char16_t*>(buffer), count / 2);
  text.resize(std::min(text.size(), text.find(u'\0')));
  const DWORD bytes = static_cast<DWORD>((text.size() + 1) * sizeof(char16_t));
  if (!SetupDiSetDeviceRegistryPropertyW(device.set(), device.device(), SPDRP_FRIENDLYNAME,
                                         reinterpret_cast<const BYTE*>(text.c_str()), bytes))
    return GetLastError();
  return 0;
}
