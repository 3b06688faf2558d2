// The factory, the object's lifetime and both operation tables by position.
#include <bit>
#include <cmath>
#include <limits>
#include <new>

#include "common/ioctl.h"
#include "common/status.h"
#include "fixture.h"
#include "win32/sync.h"

namespace {

// The expected codes are written out as numbers, so the tests hold the library to the exact values
// a caller receives. A plain 0 stands for success throughout.
constexpr DWORD E_NULL = 0xE0000005;
constexpr DWORD E_NOT_SUPPORTED = 0xE0000008;
constexpr DWORD E_EVENT = 0xE0000009;
constexpr DWORD E_PRODUCT = 0xE0000016;

// Calls operation `slot` of an interface as a framework does: by its position
// in the object's table, with the object as the first argument.
template <typename R, typename... Args>
R call_slot(void* object, unsigned slot, Args... args) {
  // The object's first word is the pointer to its table, so one load finds the table and slot n is
  // entry n, counted from 0. This relies on the usual layout of an object with virtual functions.
  void** table = *static_cast<void***>(object);
  // The function type is built from the deduced argument types, so a call site must pass exactly
  // what the operation takes. That is why callers write DWORD{2} or cast a buffer to void*: a bare
  // 2 would make the parameter an int.
  return reinterpret_cast<R (*)(void*, Args...)>(table[slot])(object, args...);
}

using Factory = RecorderTest;

// The null pointer is refused before the driver is opened, so there is nothing to close either.
TEST_F(Factory, ANullOutOpensNothing) {
  EXPECT_EQ(ZDaqDeviceObjectCreate(DEVICE_NUMBER, CONTROL_MODE, nullptr), E_NULL);
  EXPECT_TRUE(recorder::current().opens.empty());
  EXPECT_TRUE(recorder::current().closes.empty());
}

struct ProductCase {
  std::uint32_t product_id;
  DWORD expected;
};

class FactoryProducts : public RecorderTest, public ::testing::WithParamInterface<ProductCase> {};

TEST_P(FactoryProducts, OnlyTheFamilysSixProductsAreAccepted) {
  // The id is planted in the shared block before the call, because the factory can judge it only
  // once the device is open. Refused ids therefore also show one open.
  block().product_id = GetParam().product_id;
  DWORD status = 0;
  DeviceObject* object = create(DEVICE_NUMBER, CONTROL_MODE, &status);
  EXPECT_EQ(status, GetParam().expected);
  const auto& opens = recorder::current().opens;
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0], std::make_pair(DEVICE_NUMBER, CONTROL_MODE));
  if (GetParam().expected == 0) {
    ASSERT_NE(object, nullptr);
    // No close may have happened before Release, so the single close counted below comes from
    // Release here, and from the factory itself when the product is refused.
    EXPECT_TRUE(recorder::current().closes.empty());
    object->Release();
  } else {
    EXPECT_EQ(object, nullptr);
  }
  // Accepted or refused, the device is closed exactly once in the end.
  ASSERT_EQ(recorder::current().closes.size(), 1u);
  EXPECT_EQ(recorder::current().closes[0].handle, recorder::DRIVER_HANDLE);
  EXPECT_EQ(recorder::current().closes[0].block, &block());
  // The size passed to the close is pinned as a number, so a block that grows or shrinks fails
  // here.
  EXPECT_EQ(recorder::current().closes[0].block_size, 704u);
}

// The refused ids surround the accepted ones: 0x826 is the gap inside the run, 0x822 and 0x82A are
// its neighbours, and 0 is an empty id. 0x10828 has the accepted 0x828 in its low 16 bits, so it
// is refused only if the whole 32-bit value is compared.
INSTANTIATE_TEST_SUITE_P(Ids, FactoryProducts,
                         ::testing::Values(ProductCase{0x823, 0}, ProductCase{0x824, 0}, ProductCase{0x825, 0},
                                           ProductCase{0x827, 0}, ProductCase{0x828, 0}, ProductCase{0x829, 0},
                                           ProductCase{0x826, E_PRODUCT}, ProductCase{0x822, E_PRODUCT},
                                           ProductCase{0x82A, E_PRODUCT}, ProductCase{0, E_PRODUCT},
                                           ProductCase{0x10828, E_PRODUCT}));

TEST_F(Factory, AFailedOpenIsReturnedAndClosedWithNothingOpen) {
  // This code is none of the constants above, so finding it in the result shows that the open's
  // own status is passed through unchanged.
  recorder::current().open_status = 0xE0000015;
  DWORD status = 0;
  DeviceObject* object = create(DEVICE_NUMBER, CONTROL_MODE, &status);
  EXPECT_EQ(status, 0xE0000015u);
  EXPECT_EQ(object, nullptr);
  ASSERT_EQ(recorder::current().closes.size(), 1u);
  // The close is still made after a failed open, but with the invalid handle and a null block. The
  // size assertion before it keeps the index in range.
  EXPECT_EQ(recorder::current().closes[0].handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(recorder::current().closes[0].block, nullptr);
}

TEST_F(Factory, ReleaseClosesTheDriverAndEveryEventHandle) {
  // The count is taken before the object exists, so it also covers handles that the object would
  // make for itself.
  const std::size_t handles_before = win32_open_handles();
  DeviceObject* object = create(3, 0);
  ASSERT_NE(object, nullptr);
  ZDaqInterface* module = nullptr;
  ASSERT_EQ(object->QueryModule(ZDAQ_MODULE_KIND_DIO, 0, &module), 0u);
  HANDLE event = nullptr;
  ASSERT_EQ(object->EventHandle(2, &event), 0u);
  // Each id overwrites the same variable, and the test closes none of the handles. They belong to
  // the object and its module, which keep them until Release.
  for (DWORD id : {12u, 43u, 303u}) ASSERT_EQ(module->EventHandle(id, &event), 0u);
  // One device event and three module events make four. Creating the object and querying the
  // module must add none.
  EXPECT_EQ(win32_open_handles(), handles_before + 4);
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_EQ(win32_open_handles(), handles_before);
  EXPECT_EQ(recorder::current().closes.size(), 1u);
}

TEST_F(DeviceTest, TheObjectKeepsItsNumberAndModeAndGivesItsBlockToTheDialog) {
  EXPECT_EQ(device->Number(), DEVICE_NUMBER);
  EXPECT_EQ(device->AccessMode(), CONTROL_MODE);
  // The module reports the access mode the device was created with, but its own number is expected
  // to be 0.
  EXPECT_EQ(dio->AccessMode(), CONTROL_MODE);
  EXPECT_EQ(dio->Number(), 0u);
  // Both ways to the block must give the same address: callers work on the shared memory itself,
  // not on a copy.
  EXPECT_EQ(device_shared_block(device), &block());
  EXPECT_EQ(device_shared_block(device), device->block);
}

struct QueryCase {
  DWORD kind;
  DWORD index;
  DWORD expected;
  bool module_out;  // else: null out, or untouched for an index other than 0
};

class ModuleQuery : public DeviceTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(ModuleQuery, OnlyTheDigitalIoModuleAtIndexZero) {
  const QueryCase& c = GetParam();
  // This address is only compared and never dereferenced. Being neither null nor a real module, it
  // separates a pointer left alone from one set to null.
  auto* untouched = reinterpret_cast<ZDaqInterface*>(std::uintptr_t{0x5A5A});
  ZDaqInterface* found = untouched;
  EXPECT_EQ(device->QueryModule(c.kind, c.index, &found), c.expected);
  if (c.module_out)
    EXPECT_EQ(found, dio);
  else
    EXPECT_EQ(found, c.index != 0 ? untouched : nullptr);
}

// Kind 3 at index 0 sets the result to null, while kind 5 at index 1 leaves it as it was. Kind 2
// at index 7 is wrong in both ways and also leaves it, so a bad index decides before a bad kind.
INSTANTIATE_TEST_SUITE_P(Cases, ModuleQuery,
                         ::testing::Values(QueryCase{5, 0, 0, true}, QueryCase{5, 1, E_NOT_SUPPORTED, false},
                                           QueryCase{3, 0, E_NOT_SUPPORTED, false},
                                           QueryCase{2, 0, E_NOT_SUPPORTED, false},
                                           QueryCase{2, 7, E_NOT_SUPPORTED, false}));

TEST_F(DeviceTest, TheDevicesEventStatusAcceptsOnlyEventTwoAndChangesNothing) {
  block().latches[0] = 1;
  // The second value is the latched field. It must still be 0x22 after a successful call, although
  // the latch in the block is 1: the device accepts event 2 but neither reports nor clears it.
  ZDaqEventStatus status{0x11, 0x22};
  EXPECT_EQ(device->EventStatus(2, &status), 0u);
  EXPECT_EQ(device->ClearEventStatus(2), 0u);
  EXPECT_EQ(status.latched, 0x22u);
  EXPECT_EQ(block().latches[0], 1u);
  // Event 12 belongs to the module and 3 is refused by both interfaces, so the device turns both
  // away.
  EXPECT_EQ(device->EventStatus(12, &status), E_EVENT);
  EXPECT_EQ(device->ClearEventStatus(3), E_EVENT);
  EXPECT_TRUE(requests().empty());
}

TEST_F(DeviceTest, SlotEighteenReturnsExactlyTheValueItIsPointedTo) {
  const double values[] = {1.5,
                           -0.0,
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::denorm_min(),
                           std::bit_cast<double>(std::uint64_t{0x7FF8000000000123}),
                           std::bit_cast<double>(std::uint64_t{0xFFF0000000000001})};
  for (double value : values) {
    const double back = call_slot<double>(device, 18, &value);
    // The bits are compared because == would not do: -0.0 equals 0.0, and a NaN does not equal
    // itself. The last two values are NaNs whose payload and sign must come back unchanged.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(value)) << value;
  }
}

// Each operation of the device's table, called by its slot number, shows the
// behaviour that belongs to that slot and no other.
TEST_F(DeviceTest, TheDeviceTableHasItsOperationsInSlotOrder) {
  // The value is planted so that the property read through slot 4 has something recognisable to
  // return.
  block().identification = 0x1234;
  void* object = device;
  EXPECT_EQ(call_slot<DWORD>(object, 0), 2u);
  EXPECT_EQ(call_slot<DWORD>(object, 1), ZDAQ_MODULE_KIND_DEVICE);
  EXPECT_EQ(call_slot<DWORD>(object, 2), DEVICE_NUMBER);
  EXPECT_EQ(call_slot<DWORD>(object, 3), CONTROL_MODE);
  DWORD value = 0, count = sizeof value;
  EXPECT_EQ(call_slot<DWORD>(object, 4, DWORD{9}, &count, static_cast<void*>(&value), ZDAQ_PROPERTY_READ), 0u);
  EXPECT_EQ(value, 0x1234u);
  EXPECT_EQ(call_slot<DWORD>(object, 5), E_NOT_SUPPORTED);
  HANDLE event = nullptr;
  EXPECT_EQ(call_slot<DWORD>(object, 6, DWORD{2}, &event), 0u);
  EXPECT_NE(event, nullptr);
  ZDaqEventStatus status{};
  EXPECT_EQ(call_slot<DWORD>(object, 7, DWORD{2}, &status), 0u);
  EXPECT_EQ(call_slot<DWORD>(object, 7, DWORD{12}, &status), E_EVENT);
  EXPECT_EQ(call_slot<DWORD>(object, 8, DWORD{12}), E_EVENT);
  // Slot 9 is passed over here and called last, because it destroys the object that the other
  // calls need.
  EXPECT_EQ(call_slot<DWORD>(object, 10), 0u);
  EXPECT_EQ(call_slot<DWORD>(object, 11), 0u);
  ZDaqInterface* module = nullptr;
  EXPECT_EQ(call_slot<DWORD>(object, 12, DWORD{5}, DWORD{0}, &module), 0u);
  EXPECT_EQ(module, dio);
  EXPECT_EQ(call_slot<DWORD>(object, 13), E_NOT_SUPPORTED);
  EXPECT_EQ(call_slot<DWORD>(object, 14), E_NOT_SUPPORTED);
  // Slot 6 has already sent an event registration, so the list is emptied to let the indexes below
  // count from the first transfer.
  requests().clear();
  std::uint8_t data[4] = {};
  EXPECT_EQ(call_slot<DWORD>(object, 15, DWORD{0x77}, DWORD{4}, static_cast<void*>(data)), 0u);
  EXPECT_EQ(call_slot<DWORD>(object, 16, DWORD{0x77}, DWORD{4}, static_cast<const void*>(data)), 0u);
  FwTransferRecord record{};
  DWORD reply = 0;
  EXPECT_EQ(call_slot<DWORD>(object, 19, static_cast<const FwTransferRecord*>(&record), DWORD{272}, &reply), 0u);
  // Slots 15, 16 and 19 each send one request, in call order. The size is asserted first because
  // the following lines index the list.
  ASSERT_EQ(requests().size(), 3u);
  EXPECT_EQ(requests()[0].code, IOCTL_DAQ_READ_USER_BLOCK);
  EXPECT_EQ(requests()[1].code, IOCTL_DAQ_WRITE_USER_BLOCK);
  EXPECT_EQ(requests()[2].code, IOCTL_DAQ_FIRMWARE_TRANSFER);
  EXPECT_EQ(requests()[2].input.size(), 272u);
  EXPECT_EQ(requests()[2].output_length, 4u);
  EXPECT_EQ(call_slot<DWORD>(object, 17), E_NOT_SUPPORTED);
  // Slot 9 releases: the driver is closed, and the fixture has nothing left to do.
  EXPECT_EQ(call_slot<DWORD>(object, 9), 0u);
  device = nullptr;
  // After slot 9 the local pointer dangles as well, so only the recorder may be consulted from
  // here on.
  EXPECT_EQ(recorder::current().closes.size(), 1u);
}

TEST_F(Factory, SlotTwentyIsTheDevicesDestructor) {
  DeviceObject* object = create(DEVICE_NUMBER, CONTROL_MODE);
  ASSERT_NE(object, nullptr);
  // Under the Itanium C++ ABI a virtual destructor takes two neighbouring entries, the
  // complete-object one first and the deleting one after it. This slot destroys without freeing,
  // so a delete expression afterwards would run the destructor twice.
  call_slot<void>(object, 20);
  EXPECT_EQ(recorder::current().closes.size(), 1u);
  // The complete-object destructor leaves the memory to its owner.
  ::operator delete(static_cast<void*>(object));
}

TEST_F(DeviceTest, TheModuleTableHasItsOperationsInSlotOrder) {
  // Latch 1 is the one for event 12, which slots 7 and 8 then read and clear.
  block().latches[1] = 1;
  block().input_inversion[0] = 0x3C;
  void* module = dio;
  EXPECT_EQ(call_slot<DWORD>(module, 0), 2u);
  EXPECT_EQ(call_slot<DWORD>(module, 1), ZDAQ_MODULE_KIND_DIO);
  EXPECT_EQ(call_slot<DWORD>(module, 2), 0u);
  EXPECT_EQ(call_slot<DWORD>(module, 3), CONTROL_MODE);
  std::uint8_t mask[4] = {};
  DWORD count = sizeof mask;
  EXPECT_EQ(call_slot<DWORD>(module, 4, DWORD{354}, &count, static_cast<void*>(mask), ZDAQ_PROPERTY_READ), 0u);
  EXPECT_EQ(mask[0], 0x3C);
  EXPECT_EQ(call_slot<DWORD>(module, 5), E_NOT_SUPPORTED);
  HANDLE event = nullptr;
  EXPECT_EQ(call_slot<DWORD>(module, 6, DWORD{12}, &event), 0u);
  EXPECT_NE(event, nullptr);
  ZDaqEventStatus status{};
  EXPECT_EQ(call_slot<DWORD>(module, 7, DWORD{12}, &status), 0u);
  EXPECT_EQ(status.latched, 1u);
  EXPECT_EQ(call_slot<DWORD>(module, 8, DWORD{12}), 0u);
  EXPECT_EQ(block().latches[1], 0u);
  // The registration sent by slot 6 is dropped here, so that request i below belongs to slot 9 +
  // i.
  requests().clear();
  BYTE data[16] = {0x01};
  BYTE bit = 0;
  EXPECT_EQ(call_slot<DWORD>(module, 9, DWORD{0}, DWORD{1}, data), 0u);
  EXPECT_EQ(call_slot<DWORD>(module, 10, DWORD{0}, DWORD{0}, &bit), 0u);
  EXPECT_EQ(call_slot<DWORD>(module, 11, DWORD{0}, DWORD{1}, static_cast<const BYTE*>(data)), 0u);
  EXPECT_EQ(call_slot<DWORD>(module, 12, DWORD{0}, DWORD{0}, BYTE{1}), 0u);
  EXPECT_EQ(call_slot<DWORD>(module, 13, DWORD{0}, DWORD{1}, data), 0u);
  EXPECT_EQ(call_slot<DWORD>(module, 14, DWORD{0}, DWORD{0}, &bit), 0u);
  BYTE* captured = nullptr;
  EXPECT_EQ(call_slot<DWORD>(module, 15, DWORD{12}, DWORD{0}, DWORD{1}, &captured), 0u);
  EXPECT_EQ(call_slot<DWORD>(module, 16, DWORD{12}), 0u);
  // A bit read sends the same code as the port read before it, and stop the same code as start, so
  // codes appear in pairs. The bit write has a code of its own.
  const DWORD expected[] = {IOCTL_DIO_READ_INPUT,  IOCTL_DIO_READ_INPUT,      IOCTL_DIO_WRITE_OUTPUT,
                            IOCTL_DIO_WRITE_OUTPUT_BIT, IOCTL_DIO_READ_OUTPUT, IOCTL_DIO_READ_OUTPUT,
                            IOCTL_DIO_EVENT_CONTROL, IOCTL_DIO_EVENT_CONTROL};
  ASSERT_EQ(requests().size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(requests()[i].code, expected[i]) << i;
  // Start and stop differ in the first word, 0 or 1. The event id, first port and port count
  // follow, the last two being 0 for a stop.
  EXPECT_EQ(requests()[6].input, u32s({0, 12, 0, 1}));
  EXPECT_EQ(requests()[7].input, u32s({1, 12, 0, 0}));
  EXPECT_EQ(call_slot<DWORD>(module, 17), E_NOT_SUPPORTED);
}

TEST_F(RecorderTest, SlotEighteenIsTheModulesDestructorAndClosesItsEvents) {
  // The module is built in stack storage, so the slot's destructor is the only cleanup. Nothing
  // may delete the module, and it must not be used after the call.
  alignas(DioModule) unsigned char storage[sizeof(DioModule)];
  auto* module = new (storage) DioModule;
  const std::size_t handles_before = win32_open_handles();
  module->events[0] = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  // Two entries far apart are filled, so the destructor has to walk the array and not just close
  // the first entry. The rest stay as constructed.
  module->events[39] = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_EQ(win32_open_handles(), handles_before + 2);
  call_slot<void>(static_cast<void*>(module), 18);
  EXPECT_EQ(win32_open_handles(), handles_before);
}

}  // namespace
