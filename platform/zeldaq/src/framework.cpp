#include "framework.h"

#include <cstdio>

#include "common/status.h"
#include "nodes.h"
#include "win32/module.h"

namespace {

std::string code_text(DWORD code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", code);
  return text;
}

// zeldaqd's refusals of an open, as the kernel-device library passes them on:
// the process or its user holds the most handles one may, or no connection
// slot is left for it.
constexpr DWORD TOO_MANY_HANDLES = 0xC000011F;      // STATUS_TOO_MANY_OPENED_FILES
constexpr DWORD CONNECTION_REFUSED = 0xC00000D0;    // STATUS_REQUEST_NOT_ACCEPTED

std::string device_text(std::uint32_t number) { return "device " + std::to_string(number); }

// Why the factory could not open a configured device, in an operator's words.
std::string open_failure(const ConfiguredDevice& configured, DWORD code) {
  const std::string device = device_text(static_cast<std::uint32_t>(configured.row.number));
  if (code == static_cast<DWORD>(ZEL_E_CONTROL_HANDLE_OPEN)) return device + " is in use: another program holds its control handle";
  if (code == TOO_MANY_HANDLES)
    return device + " cannot be opened: zeldaqd refused, this program or its user holds the most handles one may (" +
           code_text(code) + ")";
  if (code == CONNECTION_REFUSED)
    return device + " cannot be opened: zeldaqd refused the connection, its slots or this user's are taken (" +
           code_text(code) + ")";
  if (code != static_cast<DWORD>(ZEL_E_NOT_CONNECTED)) return device + " cannot be opened (" + code_text(code) + ")";
  const NodeStatus node = node_status(instance_id_of(configured.row.device_path));
  switch (node.state) {
    case NodeState::NoDriver:
      return device + " (" + configured.product->model + ") has no driver: " + install_hint(*configured.product);
    case NodeState::Disabled: return device + " is disabled";
    case NodeState::Problem: return device + " is not started (" + state_text(node) + ")";
    case NodeState::Absent: return device + " is not attached, or zeldaqd is not running";
    case NodeState::Running: break;
  }
  return device + " is not served by zeldaqd (" + code_text(code) + ")";
}

}  // namespace

std::string system_library_path(const std::string& file) { return "C:\\Windows\\system32\\" + file; }

bool find_configured(std::uint32_t number, ConfiguredDevice& device, std::string& why) {
  auto database = configdb::Database::open(false, why);
  if (!database) {
    // The reason left by open() is read into the new text before `why` is overwritten.
    why = "no device is configured (" + why + "): zeldaq configure configures the attached modules";
    return false;
  }
  const configdb::Result found = database->row(number, device.row);
  if (found != configdb::Result::Ok) {
    // A missing row is an ordinary answer with its own hint; other results carry the database's
    // error text.
    why = found == configdb::Result::NotFound ? device_text(number) + " is not configured (zeldaq list shows the devices)"
                                              : database->error();
    return false;
  }
  // The row holds only the product id. The catalogue supplies the model, library and package names
  // that later steps and messages use, so a row without a match is refused.
  device.product = CatalogueFindProductId(device.row.product_id);
  if (device.product == nullptr) {
    char text[64];
    std::snprintf(text, sizeof text, " has product id 0x%X, which no catalogue row names", device.row.product_id);
    why = device_text(number) + text;
    return false;
  }
  return true;
}

std::string install_hint(const CatalogueRow& product) {
  return std::string("install its driver package with setwright UpdateNewDriver PACKAGE\\") + product.infPath + " \"" +
         product.hardwareId + "\" (PACKAGE: the folder of the driver package)";
}

std::unique_ptr<SystemLibrary> SystemLibrary::load(const std::string& file, const CatalogueRow& product,
                                                   std::string& why) {
  std::string path = system_library_path(file);
  // Passing the full path keeps LoadLibraryA from searching other folders for a library of the
  // same name.
  HMODULE module = LoadLibraryA(path.c_str());
  if (module == nullptr) {
    why = file + " is not installed in C:\\Windows\\system32: " + install_hint(product);
    return nullptr;
  }
  // The constructor is private, so std::make_unique cannot be used. From here the object owns the
  // module handle.
  return std::unique_ptr<SystemLibrary>(new SystemLibrary(module, std::move(path)));
}

SystemLibrary::~SystemLibrary() { FreeLibrary(module_); }

// Null when the library has no such export. The address is valid only while this object keeps the
// library loaded.
FARPROC SystemLibrary::entry(const char* name) const { return GetProcAddress(module_, name); }

std::unique_ptr<FrameworkDevice> FrameworkDevice::open(std::uint32_t number, DWORD access_mode, std::string& why) {
  // Owned from the start, so every early return below runs the destructor on the partly built
  // device.
  std::unique_ptr<FrameworkDevice> device(new FrameworkDevice);
  device->number_ = number;
  if (!find_configured(number, device->configured_, why)) return nullptr;
  const CatalogueRow& product = *device->configured_.product;
  device->library_ = SystemLibrary::load(product.userLibrary, product, why);
  if (!device->library_) return nullptr;
  const auto create = reinterpret_cast<ZDaqDeviceObjectCreateFn>(device->library_->entry("ZDaqDeviceObjectCreate"));
  if (create == nullptr) {
    why = device->library_->path() + " is no device library: it lacks ZDaqDeviceObjectCreate";
    return nullptr;
  }
  if (const DWORD code = create(number, access_mode, &device->object_); code != 0) {
    why = open_failure(device->configured_, code);
    return nullptr;
  }
  ZDaqInterface* module = nullptr;
  // The module is requested by kind, which is what justifies the static_cast to DioModuleInterface
  // below.
  if (device->object_->QueryModule(ZDAQ_MODULE_KIND_DIO, 0, &module) != 0 || module == nullptr) {
    why = device_text(number) + " has no digital-I/O module";
    return nullptr;
  }
  device->dio_ = static_cast<DioModuleInterface*>(module);
  return device;
}

// This body runs before the members are destroyed, so Release still executes inside the loaded
// library; library_ unloads it afterwards. object_ is null when open() stopped before the factory
// succeeded.
FrameworkDevice::~FrameworkDevice() {
  if (object_ != nullptr) object_->Release();
}
