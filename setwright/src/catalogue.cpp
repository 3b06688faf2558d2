/*
 * Looks up products in ProductCatalogue by product id, hardware id, kernel key or INF path. Each
 * public function prepares its key and hands a test to FindFirst, which walks the rows in table
 * order, so the earliest match wins. The searches by text give null for a null key, and a result
 * points into the table, so callers must not free it.
 */
#include <cstring>
#include <string>

#include "setwright/catalogue.h"
#include "text.h"

namespace {

// The table carries no length: without this closing row a failed search would run past the array.
bool IsEnd(const CatalogueRow& row) { return row.productId == CATALOGUE_END_PRODUCT_ID; }

template <typename Match>
const CatalogueRow* FindFirst(Match matches) {
  for (const CatalogueRow* row = ProductCatalogue; !IsEnd(*row); ++row)
    if (matches(*row)) return row;
  return nullptr;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The INF file of a row: what follows the first backslash of its INF path.
const char* InfFileOf(const CatalogueRow& row) {
  const char* slash = std::strchr(row.infPath, '\\');
  return slash == nullptr ? row.infPath : slash + 1;
}

}  // namespace

const CatalogueRow* CatalogueFindProductId(DWORD productId) {
  return FindFirst([&](const CatalogueRow& row) { return row.productId == productId; });
}

// A part of an id is enough, and an empty text matches the first row.
const CatalogueRow* CatalogueFindHardwareIdContaining(const char* hardwareId) {
  if (hardwareId == nullptr) return nullptr;
  const std::string key = UpperCopy(hardwareId);
  return FindFirst([&](const CatalogueRow& row) { return Contains(UpperCopy(row.hardwareId), key); });
}

const CatalogueRow* CatalogueFindHardwareId(const char* hardwareId) {
  if (hardwareId == nullptr) return nullptr;
  const std::string key = UpperCopy(hardwareId);
  return FindFirst([&](const CatalogueRow& row) { return UpperCopy(row.hardwareId) == key; });
}

// Only the device's id is upper-cased, so a row id holding lower-case letters cannot match here.
const CatalogueRow* CatalogueFindDeviceHardwareId(const char* deviceHardwareId) {
  if (deviceHardwareId == nullptr) return nullptr;
  const std::string key = UpperCopy(deviceHardwareId);
  return FindFirst([&](const CatalogueRow& row) { return key == row.hardwareId; });
}

// The row's id must begin the device's, in exact case: "AB" finds device "AB12", while row "AB12"
// does not match device "AB". A shorter id placed earlier hides a longer one.
const CatalogueRow* CatalogueFindHardwareIdPrefix(const char* deviceHardwareId) {
  if (deviceHardwareId == nullptr) return nullptr;
  const std::string_view id = deviceHardwareId;
  return FindFirst([&](const CatalogueRow& row) { return id.starts_with(row.hardwareId); });
}

const CatalogueRow* CatalogueFindKernelKeyContaining(const char* kernelKey) {
  if (kernelKey == nullptr) return nullptr;
  return CatalogueFindKernelKeyContainingAsPassed(UpperCopy(kernelKey).c_str());
}

// The row's key is upper-cased but the caller's is not, so one lower-case letter in it prevents a
// match.
const CatalogueRow* CatalogueFindKernelKeyContainingAsPassed(const char* kernelKey) {
  if (kernelKey == nullptr) return nullptr;
  const std::string key = kernelKey;
  return FindFirst([&](const CatalogueRow& row) { return Contains(UpperCopy(row.kernelKey), key); });
}

// The roles are reversed here: the row's file name is sought inside the given path, so a full path
// and a bare file name both work.
const CatalogueRow* CatalogueFindInfFile(const char* infPath) {
  if (infPath == nullptr) return nullptr;
  const std::string path = UpperCopy(infPath);
  return FindFirst([&](const CatalogueRow& row) { return Contains(path, UpperCopy(InfFileOf(row))); });
}
