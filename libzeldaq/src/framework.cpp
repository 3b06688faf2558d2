/*
 * Opens a device object in steps, each of which needs the one before: zeldaqd resolves the number,
 * the catalogue names the user library, its factory makes the object, and the object is asked for
 * its digital-I/O module. The first step that fails leaves a status and a sentence for an operator
 * in Failure. When the factory answers that the device is not connected, zeldaqd is asked a second
 * time, since the device's present state says more than the code.
 */
#include "framework.h"

#include <cstdio>

#include "common/status.h"
#include "host/control.h"
#include "win32/machine.h"
#include "win32/module.h"
#include "zeldaq/zeldaq.h"

namespace {

std::string code_text(DWORD code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", code);
  return text;
}

std::string device_text(std::uint32_t number) { return "device " + std::to_string(number); }

// Fills in the failure and answers false, so that a check can report and return in one statement.
bool failed(Failure& failure, std::uint32_t status, std::string why) {
  failure = {status, std::move(why)};
  return false;
}

// Why the factory could not open a configured device, in an operator's
// words: the device's state as zeldaqd now tells it.
Failure open_failure(const std::string& root, const ConfiguredDevice& configured, DWORD code) {
  const std::string device = device_text(configured.record.number);
  if (code == static_cast<DWORD>(ZEL_E_CONTROL_HANDLE_OPEN))
    return {ZELDAQ_E_IN_USE, device + " is in use: another program holds its control handle"};
  // Only a not-connected code is worth another question to zeldaqd; any other code goes back to
  // the caller unchanged as the status.
  if (code != static_cast<DWORD>(ZEL_E_NOT_CONNECTED)) return {code, device + " cannot be opened (" + code_text(code) + ")"};
  // A fresh record, because the one in `configured` was read before the factory ran and the module
  // may have left or been disabled since.
  ConfiguredDevice now;
  Failure failure;
  if (!find_configured(root, configured.record.number, now, failure))
    return {ZELDAQ_E_DISCONNECTED, device + " is not attached, or zeldaqd is not running"};
  const std::string state = wire::get_text(now.record.state);
  if (state == "no driver")
    return {ZELDAQ_E_NO_DRIVER, device + " (" + configured.product->model + ") has no driver: " + install_hint(*configured.product)};
  if (state == "disabled") return {ZELDAQ_E_DISABLED, device + " is disabled"};
  // Only the start is compared, so whatever follows the word in the state is kept and shown to the
  // operator.
  if (state.starts_with("problem")) return {ZELDAQ_E_DISCONNECTED, device + " is not started (" + state + ")"};
  if (state == "not attached" || state == "no node")
    return {ZELDAQ_E_DISCONNECTED, device + " is not attached, or zeldaqd is not running"};
  return {ZELDAQ_E_DISCONNECTED, device + " is not served by zeldaqd (" + code_text(code) + ")"};
}

}  // namespace

// NotRunning and Failed become one status: either way the client has no answer from zeldaqd.
std::uint32_t status_of(control::Outcome outcome) {
  switch (outcome) {
    case control::Outcome::Answered: return ZELDAQ_OK;
    case control::Outcome::Refused: return ZELDAQ_E_PERMISSION_DENIED;
    case control::Outcome::NotRunning:
    case control::Outcome::Failed: break;
  }
  return ZELDAQ_E_NOT_RUNNING;
}

std::string system_library_path(const std::string& file) { return "C:\\Windows\\system32\\" + file; }

// Three checks in order: did zeldaqd answer, is the number configured, does the catalogue know the
// product. The record is stored before the last check, so `device` is complete only when the
// answer is true.
bool find_configured(const std::string& root, std::uint32_t number, ConfiguredDevice& device, Failure& failure) {
  wire::ResolveRequest request{static_cast<std::uint32_t>(wire::ResolveBy::Number), number, {}};
  wire::ResolveReply reply{};
  std::string why;
  if (const auto outcome = control::resolve(root, request, reply, why); outcome != control::Outcome::Answered)
    return failed(failure, status_of(outcome), why);
  if (static_cast<std::uint32_t>(reply.status) == ZELDAQ_E_NOT_CONFIGURED)
    return failed(failure, ZELDAQ_E_NOT_CONFIGURED, device_text(number) + " is not configured (zeldaq list shows the devices)");
  // No database, or none that can be read: no number is configured, and the text says why.
  if (reply.status != 0) return failed(failure, ZELDAQ_E_NOT_CONFIGURED, wire::get_text(reply.text));
  device.record = reply.device;
  device.product = CatalogueFindProductId(reply.device.product_id);
  if (device.product == nullptr) {
    char text[64];
    std::snprintf(text, sizeof text, " has product id 0x%X, which no catalogue row names", reply.device.product_id);
    return failed(failure, ZELDAQ_E_NO_DRIVER, device_text(number) + text);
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
  HMODULE module = LoadLibraryA(path.c_str());
  if (module == nullptr) {
    why = file + " is not installed in C:\\Windows\\system32: " + install_hint(product);
    return nullptr;
  }
  // std::make_unique cannot reach the private constructor, hence the plain new.
  return std::unique_ptr<SystemLibrary>(new SystemLibrary(module, std::move(path)));
}

SystemLibrary::~SystemLibrary() { FreeLibrary(module_); }

// GetProcAddress answers null for a name the library does not export, so a caller must check
// before calling.
FARPROC SystemLibrary::entry(const char* name) const { return GetProcAddress(module_, name); }

std::unique_ptr<FrameworkDevice> FrameworkDevice::open(std::uint32_t number, DWORD access_mode, Failure& failure) {
  // Each early return below destroys this half-filled object, which gives back whatever was
  // obtained so far; the destructor skips an object_ that is still null.
  std::unique_ptr<FrameworkDevice> device(new FrameworkDevice);
  device->number_ = number;
  device->access_mode_ = access_mode;
  const std::string root = win32_root();
  if (!find_configured(root, number, device->configured_, failure)) return nullptr;
  const CatalogueRow& product = *device->configured_.product;
  // load() writes only the reason, so the status is added below.
  device->library_ = SystemLibrary::load(product.userLibrary, product, failure.why);
  if (!device->library_) {
    failure.status = ZELDAQ_E_NO_DRIVER;
    return nullptr;
  }
  const auto create = reinterpret_cast<ZDaqDeviceObjectCreateFn>(device->library_->entry("ZDaqDeviceObjectCreate"));
  if (create == nullptr) {
    failure = {ZELDAQ_E_NO_DRIVER, device->library_->path() + " is no device library: it lacks ZDaqDeviceObjectCreate"};
    return nullptr;
  }
  if (const DWORD code = create(number, access_mode, &device->object_); code != 0) {
    failure = open_failure(root, device->configured_, code);
    return nullptr;
  }
  ZDaqInterface* module = nullptr;
  // A null module is refused even with a success code, since dio() dereferences the pointer
  // without a check.
  if (device->object_->QueryModule(ZDAQ_MODULE_KIND_DIO, 0, &module) != 0 || module == nullptr) {
    failure = {ZELDAQ_E_NO_DRIVER, device_text(number) + " has no digital-I/O module"};
    return nullptr;
  }
  // static_cast checks nothing at run time: it relies on the module kind asked for above.
  device->dio_ = static_cast<DioModuleInterface*>(module);
  return device;
}

// For callers that only show the reason: the status is dropped, and `why` is left as it was on
// success.
std::unique_ptr<FrameworkDevice> FrameworkDevice::open(std::uint32_t number, DWORD access_mode, std::string& why) {
  Failure failure;
  auto device = open(number, access_mode, failure);
  if (!device) why = failure.why;
  return device;
}

FrameworkDevice::~FrameworkDevice() {
  // A destructor's body runs before its members are destroyed, so library_ still keeps the
  // object's code loaded during this call.
  if (object_ != nullptr) object_->Release();
}
