// The measurement framework's way to a device: zeldaqd resolves the device
// number to its configuration (product id, device interface), the product
// catalogue gives the product's user library, and that library, loaded from
// the system folder where its driver package installed it, makes the device
// object.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "host/control.h"
#include "host/wire.h"
#include "setwright/catalogue.h"
#include "win32/types.h"
#include "zel7200dio/device_object.h"

// Access modes of the factory: reading, or the control handle that ports,
// lines, events and firmware need.
inline constexpr DWORD ACCESS_READ = 0;
inline constexpr DWORD ACCESS_CONTROL = 1;

// A status of the C API (zeldaq.h) and the reason in an operator's words.
struct Failure {
  std::uint32_t status = 0;
  std::string why;
};

// The status of a request to zeldaqd that was not answered.
std::uint32_t status_of(control::Outcome outcome);

// C:\Windows\system32\<file>.
std::string system_library_path(const std::string& file);

// The configuration of a configured device, as zeldaqd holds it, and its catalogue row.
struct ConfiguredDevice {
  wire::DeviceRecord record{};
  const CatalogueRow* product = nullptr;
};
// False with the status and reason when the number is not configured,
// zeldaqd cannot be asked, or the product is not in the catalogue.
bool find_configured(const std::string& root, std::uint32_t number, ConfiguredDevice& device, Failure& failure);

// What an operator does to install a product's driver package.
std::string install_hint(const CatalogueRow& product);

// A library of the system folder, freed on destruction.
class SystemLibrary {
 public:
  // Null with the reason (naming the package to install) when it cannot be loaded.
  static std::unique_ptr<SystemLibrary> load(const std::string& file, const CatalogueRow& product, std::string& why);
  ~SystemLibrary();
  SystemLibrary(const SystemLibrary&) = delete;
  SystemLibrary& operator=(const SystemLibrary&) = delete;

  FARPROC entry(const char* name) const;
  const std::string& path() const { return path_; }

 private:
  SystemLibrary(HMODULE module, std::string path) : module_(module), path_(std::move(path)) {}
  HMODULE module_;
  std::string path_;
};

// An open device object and its digital-I/O module, released on destruction
// (before its library is freed). The device library reaches the driver under
// the process's machine root (win32_root).
class FrameworkDevice {
 public:
  // Null with the status and reason when any step fails.
  static std::unique_ptr<FrameworkDevice> open(std::uint32_t number, DWORD access_mode, Failure& failure);
  static std::unique_ptr<FrameworkDevice> open(std::uint32_t number, DWORD access_mode, std::string& why);
  ~FrameworkDevice();
  FrameworkDevice(const FrameworkDevice&) = delete;
  FrameworkDevice& operator=(const FrameworkDevice&) = delete;

  std::uint32_t number() const { return number_; }
  DWORD access_mode() const { return access_mode_; }
  const ConfiguredDevice& configured() const { return configured_; }
  std::string serial() const { return wire::get_text(configured_.record.serial); }
  const SystemLibrary& library() const { return *library_; }
  DeviceInterface& device() const { return *object_; }
  DioModuleInterface& dio() const { return *dio_; }
  const SharedDeviceBlock& block() const { return *device_shared_block(object_); }

 private:
  FrameworkDevice() = default;
  std::uint32_t number_ = 0;
  DWORD access_mode_ = ACCESS_READ;
  ConfiguredDevice configured_;
  std::unique_ptr<SystemLibrary> library_;
  DeviceInterface* object_ = nullptr;
  DioModuleInterface* dio_ = nullptr;
};
