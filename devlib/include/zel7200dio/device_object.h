// The device object of libzel7200dio: what ZDaqDeviceObjectCreate returns for
// a device number, its two interfaces and the parts a caller may reach.
//
// The operation tables are a binary contract. The measurement framework and
// the configuration dialog call the operations by their position in the
// table, so the order of the virtual functions below is fixed: append
// nothing, reorder nothing. Each interface's destructor comes last.
//
// Callers outside the library hold the object as a `DeviceInterface*` and the
// module as a `DioModuleInterface*`: the interfaces are complete in this
// header, while `DeviceObject` and `DioModule` keep their type information
// inside the library. The classes are not final, so that a call through any
// of these pointers goes through the table. The object's layout is a contract
// too: the dialog library reaches the shared device block through
// `device_shared_block` below, which needs this header only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/records.h"
#include "common/shared_block.h"
#include "win32/types.h"

// Module kinds, the answer of operation 1 and the selector of operation 12.
inline constexpr DWORD ZDAQ_MODULE_KIND_DEVICE = 2;
inline constexpr DWORD ZDAQ_MODULE_KIND_DIO = 5;

// Flags of the property operations: bit 0 reads (clear: writes); bit 2 asks
// the digital-I/O module to announce a successful write with event 2.
inline constexpr DWORD ZDAQ_PROPERTY_READ = 0x1;
inline constexpr DWORD ZDAQ_PROPERTY_ANNOUNCE = 0x4;

// Property ids: 2 to 13 and the settings (446 to 449) of the device
// interface, 124, 126 and 354 of the digital-I/O module.
enum : DWORD {
  ZDAQ_PROP_DESCRIPTION = 2,
  ZDAQ_PROP_PRODUCT_ID = 8,
  ZDAQ_PROP_IDENTIFICATION = 9,
  ZDAQ_PROP_LOCATION_FIELDS = 10,
  ZDAQ_PROP_DRIVER_VERSION = 11,
  ZDAQ_PROP_LIBRARY_VERSION = 12,
  ZDAQ_PROP_LOCATION = 13,
  ZDAQ_PROP_TRIGGERS = 124,
  ZDAQ_PROP_PATTERN_MASK = 126,
  ZDAQ_PROP_INPUT_INVERSION = 354,
  ZDAQ_PROP_SETTINGS_BLOCK_1 = 446,
  ZDAQ_PROP_SETTINGS_BLOCK_2 = 447,
  ZDAQ_PROP_SETTINGS_VALUE = 448,
  ZDAQ_PROP_SETTINGS_STATE = 449,
};

// The module interface's events: the line and port events of the four ports,
// in the order of the module's handle table.
inline constexpr unsigned DIO_EVENT_COUNT = 40;

// What an event-status operation fills: the latch goes to the second field.
struct ZDaqEventStatus {
  DWORD reserved;
  DWORD latched;
};

// The operations both interfaces begin with, slots 0 to 8. Objects are
// destroyed through the interfaces' own destructors, never through this one.
class ZDaqInterface {
 public:
  virtual DWORD InterfaceVersion() = 0;                                                    // 0
  virtual DWORD ModuleKind() = 0;                                                          // 1
  virtual DWORD Number() = 0;                                                              // 2
  virtual DWORD AccessMode() = 0;                                                          // 3
  virtual DWORD Property(DWORD propertyId, DWORD* count, void* buffer, DWORD flags) = 0;   // 4
  virtual DWORD Reserved5() = 0;                                                           // 5
  virtual DWORD EventHandle(DWORD eventId, HANDLE* event) = 0;                            // 6
  virtual DWORD EventStatus(DWORD eventId, ZDaqEventStatus* status) = 0;                   // 7
  virtual DWORD ClearEventStatus(DWORD eventId) = 0;                                       // 8

 protected:
  ~ZDaqInterface() = default;
};

// The device interface. Slot 2 answers the device number.
class DeviceInterface : public ZDaqInterface {
 public:
  virtual DWORD Release() = 0;                                                             // 9
  virtual DWORD Reserved10() = 0;                                                          // 10
  virtual DWORD Reserved11() = 0;                                                          // 11
  // Kind 5, index 0: the digital-I/O module. Index other than 0: output untouched.
  virtual DWORD QueryModule(DWORD kind, DWORD index, ZDaqInterface** module) = 0;          // 12
  virtual DWORD Reserved13() = 0;                                                          // 13
  virtual DWORD Reserved14() = 0;                                                          // 14
  virtual DWORD ReadUserBlock(DWORD tag, DWORD length, void* buffer) = 0;                  // 15
  virtual DWORD WriteUserBlock(DWORD tag, DWORD length, const void* data) = 0;             // 16
  virtual DWORD Reserved17() = 0;                                                          // 17
  virtual double PassValue(const double* value) = 0;                                       // 18
  virtual DWORD FirmwareTransfer(const FwTransferRecord* record, DWORD length, DWORD* reply) = 0;  // 19
  virtual ~DeviceInterface() = default;                                                    // 20
};

// The digital-I/O module interface. Slot 2 answers 0.
class DioModuleInterface : public ZDaqInterface {
 public:
  virtual DWORD ReadInputPorts(DWORD startPort, DWORD portCount, BYTE* buffer) = 0;        // 9
  virtual DWORD ReadInputBit(DWORD port, DWORD bit, BYTE* value) = 0;                      // 10
  virtual DWORD WriteOutputPorts(DWORD startPort, DWORD portCount, const BYTE* data) = 0;  // 11
  virtual DWORD WriteOutputBit(DWORD port, DWORD bit, BYTE value) = 0;                     // 12
  virtual DWORD ReadBackOutputPorts(DWORD startPort, DWORD portCount, BYTE* buffer) = 0;   // 13
  virtual DWORD ReadBackOutputBit(DWORD port, DWORD bit, BYTE* value) = 0;                 // 14
  // On success *data points at the four bytes the driver captures for the
  // event in the shared block; valid as long as the device object.
  virtual DWORD StartEvent(DWORD eventId, DWORD startPort, DWORD portCount, BYTE** data) = 0;  // 15
  virtual DWORD StopEvent(DWORD eventId) = 0;                                              // 16
  virtual DWORD Reserved17() = 0;                                                          // 17
  virtual ~DioModuleInterface() = default;                                                 // 18
};

// The open driver: handle and view of the shared block.
class KernDevice {
 public:
  virtual ~KernDevice();

  DWORD device_number = 0xFFFFFFFFu;
  DWORD access_mode = 0;
  HANDLE handle = INVALID_HANDLE_VALUE;
  SharedDeviceBlock* block = nullptr;
};

// The digital-I/O module of a device object.
class DioModule : public DioModuleInterface {
 public:
  DioModule() = default;
  DioModule(const DioModule&) = delete;
  DioModule& operator=(const DioModule&) = delete;
  // Closes the event handles it holds once the device was accepted.
  ~DioModule() override;

  DWORD InterfaceVersion() override;
  DWORD ModuleKind() override;
  DWORD Number() override;
  DWORD AccessMode() override;
  DWORD Property(DWORD propertyId, DWORD* count, void* buffer, DWORD flags) override;
  DWORD Reserved5() override;
  DWORD EventHandle(DWORD eventId, HANDLE* event) override;
  DWORD EventStatus(DWORD eventId, ZDaqEventStatus* status) override;
  DWORD ClearEventStatus(DWORD eventId) override;
  DWORD ReadInputPorts(DWORD startPort, DWORD portCount, BYTE* buffer) override;
  DWORD ReadInputBit(DWORD port, DWORD bit, BYTE* value) override;
  DWORD WriteOutputPorts(DWORD startPort, DWORD portCount, const BYTE* data) override;
  DWORD WriteOutputBit(DWORD port, DWORD bit, BYTE value) override;
  DWORD ReadBackOutputPorts(DWORD startPort, DWORD portCount, BYTE* buffer) override;
  DWORD ReadBackOutputBit(DWORD port, DWORD bit, BYTE* value) override;
  DWORD StartEvent(DWORD eventId, DWORD startPort, DWORD portCount, BYTE** data) override;
  DWORD StopEvent(DWORD eventId) override;
  DWORD Reserved17() override;

  // Null until the factory has accepted the device.
  KernDevice* kern = nullptr;
  // One per module event, in the module's event order; null until requested.
  HANDLE events[DIO_EVENT_COUNT] = {};
};

// The object the factory returns. Released through operation 9.
class DeviceObject : public DeviceInterface, public KernDevice {
 public:
  DeviceObject() = default;
  DeviceObject(const DeviceObject&) = delete;
  DeviceObject& operator=(const DeviceObject&) = delete;
  ~DeviceObject() override;

  DWORD InterfaceVersion() override;
  DWORD ModuleKind() override;
  DWORD Number() override;
  DWORD AccessMode() override;
  DWORD Property(DWORD propertyId, DWORD* count, void* buffer, DWORD flags) override;
  DWORD Reserved5() override;
  DWORD EventHandle(DWORD eventId, HANDLE* event) override;
  DWORD EventStatus(DWORD eventId, ZDaqEventStatus* status) override;
  DWORD ClearEventStatus(DWORD eventId) override;
  DWORD Release() override;
  DWORD Reserved10() override;
  DWORD Reserved11() override;
  DWORD QueryModule(DWORD kind, DWORD index, ZDaqInterface** module) override;
  DWORD Reserved13() override;
  DWORD Reserved14() override;
  DWORD ReadUserBlock(DWORD tag, DWORD length, void* buffer) override;
  DWORD WriteUserBlock(DWORD tag, DWORD length, const void* data) override;
  DWORD Reserved17() override;
  double PassValue(const double* value) override;
  DWORD FirmwareTransfer(const FwTransferRecord* record, DWORD length, DWORD* reply) override;

  DioModule module;
  // Event 2, the device's change event; null until requested.
  HANDLE device_event = nullptr;
};

// Where the `KernDevice` part keeps the block pointer: after the two table
// pointers, the device number, the access mode and the driver handle.
inline constexpr std::size_t DEVICE_OBJECT_BLOCK_OFFSET = 2 * sizeof(void*) + 2 * sizeof(DWORD) + sizeof(HANDLE);

// The shared block of an open device object: how the dialog library reads the
// model and firmware fields. Callers first make sure, through operation 1,
// that `device` is a device (kind 2) of this library. It reads the pointer
// from the object's layout, so that a caller needs neither the library nor
// the object's type information (which stays inside the library).
inline SharedDeviceBlock* device_shared_block(const DeviceInterface* device) {
  SharedDeviceBlock* block = nullptr;
  std::memcpy(&block, reinterpret_cast<const unsigned char*>(device) + DEVICE_OBJECT_BLOCK_OFFSET, sizeof block);
  return block;
}

// The library's one export: opens device `deviceNumber` with `accessMode`
// (0 reads, 1 reads and writes) and stores the object in *object. Returns 0,
// or a code with *object null and nothing left open. Callers hold the object
// by its interface and release it through operation 9.
#if defined(_WIN32) && defined(ZEL7200DIO_EXPORTS)
#define ZEL7200DIO_API extern "C" __declspec(dllexport)
#elif defined(_WIN32)
#define ZEL7200DIO_API extern "C" __declspec(dllimport)
#else
#define ZEL7200DIO_API extern "C" __attribute__((visibility("default")))
#endif
ZEL7200DIO_API DWORD ZDaqDeviceObjectCreate(DWORD deviceNumber, DWORD accessMode, DeviceInterface** object);
using ZDaqDeviceObjectCreateFn = DWORD (*)(DWORD deviceNumber, DWORD accessMode, DeviceInterface** object);
