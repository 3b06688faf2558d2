#include <string>
#include <vector>

#include "common/status.h"
#include "fixture.h"
#include "setwright/configuration.h"
#include "setwright/store.h"

namespace {

// The removal calls return an unsigned DWORD, so the status is cast once here to compare without a
// sign mismatch.
constexpr DWORD kNoStore = static_cast<DWORD>(ZEL_E_REGISTRY);
const std::string kRoot = STORE_ROOT_KEY;
const std::string kMap = STORE_MAP_ENTRY_KEY;

class Configuration : public SetwrightTest {
 protected:
  // An entry with a kernel key and a product id, and its MapEntry value.
  static void Entry(const std::string& name, const char* kernelKey, DWORD productId) {
    // Creating the entry creates the store root above it too, so a test that never calls Entry
    // works without a root.
    CreateKey(kRoot + "\\" + name, {{"ProductID", productId}});
    if (kernelKey != nullptr) SetValue(kRoot + "\\" + name, "KernelKey", REG_SZ, kernelKey);
    // "Device" is six characters long: "Device001" leaves "001", stoi drops the zeros, and the map
    // value is named "1". A name without digits after the sixth character would throw.
    const std::string number = name.substr(6);
    SetValue(kMap, std::to_string(std::stoi(number)).c_str(), REG_SZ, "map");
  }
  static bool Has(const std::string& name) { return KeyExists(kRoot + "\\" + name); }
  static bool HasMap(int number) { return Value(kMap, std::to_string(number).c_str()).has_value(); }
};

TEST_F(Configuration, RemovalByKernelKeyMatchesTheWholeKeyInAnyCase) {
  // Device001 and Device002 follow each other: the second moves into the
  // index of the first when it goes, and must not be passed over.
  Entry("Device001", "Zel7200dioS", 0x823);
  Entry("Device002", "ZEL7200DIOS", 0x828);
  Entry("Device003", "Zel7200dio", 0x823);  // a part of the key is another key
  Entry("Device004", "Zel4410S", 0x4410);
  Entry("Device005", "zel7200dios", 0x824);
  const std::string key = "zel7200dios";
  EXPECT_EQ(RemoveConfigurationByKernelKey(key.c_str()), 0u);
  // The match ignores case, but folding must not be done in the caller's string.
  EXPECT_EQ(key, "zel7200dios");
  for (int gone : {1, 2, 5}) {
    EXPECT_FALSE(Has("Device00" + std::to_string(gone))) << gone;
    EXPECT_FALSE(HasMap(gone)) << gone;
  }
  for (int kept : {3, 4}) {
    EXPECT_TRUE(Has("Device00" + std::to_string(kept))) << kept;
    EXPECT_TRUE(HasMap(kept)) << kept;
  }
  EXPECT_TRUE(KeyExists(kMap));
}

TEST_F(Configuration, AKernelKeyTooLongForItsBufferNeverMatches) {
  // Written without a NUL and stored with one: 64 characters take 65 bytes,
  // which do not fit in 64; 63 do.
  const std::string longKey(64, 'K');
  Entry("Device001", longKey.c_str(), 1);
  Entry("Device002", longKey.substr(0, 63).c_str(), 1);
  EXPECT_EQ(RemoveConfigurationByKernelKey(longKey.c_str()), 0u);
  EXPECT_TRUE(Has("Device001"));
  EXPECT_EQ(RemoveConfigurationByKernelKey(longKey.substr(0, 63).c_str()), 0u);
  EXPECT_FALSE(Has("Device002"));
}

TEST_F(Configuration, RemovalByProductIdTakesOnlyThatProduct) {
  Entry("Device001", "Zel7200dioS", 0x823);
  Entry("Device002", "Zel7200dioS", 0x823);
  Entry("Device003", "Zel7200dioS", 0x824);
  // Product id 0 is a real id here, and this entry must not be swept up with another product.
  Entry("Device004", "ZelDemoS", 0);
  EXPECT_EQ(RemoveConfigurationByProductID(0x823), 0u);
  EXPECT_FALSE(Has("Device001"));
  EXPECT_FALSE(Has("Device002"));
  EXPECT_TRUE(Has("Device003"));
  EXPECT_TRUE(Has("Device004"));
  EXPECT_FALSE(HasMap(1));
  EXPECT_TRUE(HasMap(3));
}

TEST_F(Configuration, AnEntryThatCannotBeDeletedIsPassedBy) {
  Entry("Device001", "Zel7200dioS", 0x823);
  // The numbers leave a gap at 2, so the search cannot stop at the first missing number.
  Entry("Device003", "Zel7200dioS", 0x823);
  // An entry that cannot be deleted (it has a subkey) is passed by.
  CreateKey(kRoot + "\\Device001\\Sub");
  // The search has to step over Device001 after the failed delete; trying the same index again
  // would never reach Device003.
  EXPECT_EQ(RemoveConfigurationByKernelKey("Zel7200dioS"), 0u);
  EXPECT_TRUE(Has("Device001"));
  EXPECT_FALSE(Has("Device003"));
}

TEST_F(Configuration, RemovalByNumberTakesTheEntryOfThatNumberOnly) {
  // "Device100" is the beginning of "Device1000", so a comparison by prefix would take the wrong
  // entry.
  Entry("Device100", "Zel7200dioS", 0x823);
  Entry("Device1000", "Zel7200dioS", 0x823);
  EXPECT_EQ(RemoveConfigurationByDeviceNum(1000), 0u);
  EXPECT_FALSE(Has("Device1000"));
  EXPECT_FALSE(HasMap(1000));
  EXPECT_TRUE(Has("Device100"));
  EXPECT_TRUE(HasMap(100));
  EXPECT_EQ(RemoveConfigurationByDeviceNum(7), 0u);  // no entry: nothing changes
  EXPECT_TRUE(Has("Device100"));
}

TEST_F(Configuration, WithoutTheStoreRootEveryOperationSaysSo) {
  EXPECT_EQ(RemoveConfigurationByKernelKey("Zel7200dioS"), kNoStore);
  EXPECT_EQ(RemoveConfigurationByProductID(0x823), kNoStore);
  EXPECT_EQ(RemoveConfigurationByDeviceNum(1), kNoStore);
  BYTE buffer[4] = {1, 2, 3, 4};
  EXPECT_EQ(GetConfigurationItem(1, "ProductID", sizeof buffer, buffer), kNoStore);
  EXPECT_EQ(static_cast<DWORD>(EnableDevices("Zel7200dioS")), kNoStore);
}

TEST_F(Configuration, AnItemThatCannotBeReadLeavesTheCallersBuffer) {
  Entry("Device001", "Zel7200dioS", 0x823);
  // A pattern that no stored item has, so an untouched buffer can be told from one that was
  // written.
  const DWORD fill = 0xFFFFFFFF;
  const struct {
    DWORD number;
    const char* name;
    DWORD size;
    DWORD expected;
  } cases[] = {
      {1, "ProductID", 4, 0x823},    // read
      {2, "ProductID", 4, fill},     // no entry
      {1, "BoardID", 4, fill},       // no value
      {1, "KernelKey", 4, fill},     // larger than the buffer
  };
  for (const auto& c : cases) {
    DWORD value = fill;
    // The call returns 0 in all four cases, which leaves the buffer as the only sign of whether
    // the item was read.
    EXPECT_EQ(GetConfigurationItem(c.number, c.name, c.size, reinterpret_cast<BYTE*>(&value)), 0u) << c.name;
    EXPECT_EQ(value, c.expected) << c.number << " " << c.name;
  }
}

TEST_F(Configuration, AnEntryWithoutACatalogueProductHasNothingToChange) {
  Entry("Device001", "ZelNoneS", 0x7777);  // no catalogue row has this id
  // An arbitrary start value: it shows that the restart flag is not written when there is no
  // device to change.
  int restart = 7;
  EXPECT_EQ(EnableOrDisableDevice(0, 1, &restart), 0);
  EXPECT_EQ(restart, 7);
  EXPECT_EQ(UnloadDevice(1), 0);
  EXPECT_EQ(UnloadDevice(2), 0);  // no entry, no product id
  EXPECT_TRUE(Has("Device001"));
}

TEST_F(Configuration, EnableDevicesTakesAStringInReadOnlyMemory) {
  Entry("Device001", "ZelNoneS", 0x7777);
  static const char kKey[] = "zelnones";  // in read-only data
  // The key matches the entry in another case, so the comparison really runs; folding the argument
  // in place would fault on read-only memory.
  EXPECT_EQ(EnableDevices(kKey), 0);
  EXPECT_EQ(DisableDevices(kKey), 0);
  EXPECT_STREQ(kKey, "zelnones");
}

}  // namespace
