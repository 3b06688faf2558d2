// The product catalogue: the built-in, read-only table of every product of
// the maker that the utility installs, one row per product, in table order.
// It ties a product's three identities together: its product id (the store's
// "ProductID"), its Plug and Play hardware id and its kernel key (the store's
// "KernelKey").
//
// Every lookup walks the table in order and returns the first matching row,
// or NULL when none matches (or the key given is NULL): product ids are not
// unique, so the earlier row wins. Texts are compared upper-cased by the
// current code page where the rule says so, exactly otherwise.
#pragma once
#include "setwright/api.h"
#include "win32/types.h"

struct CatalogueRow {
  DWORD productId;
  const char* model;        // as shown to users
  const char* infPath;      // "<folder>\<file>.inf", relative to the package root
  const char* hardwareId;   // without wildcards; an ISA board's model identifier
  const char* userLibrary;  // installed in the system folder
  const char* kernelFile;   // installed in the system drivers folder
  const char* kernelKey;    // the store's "KernelKey"
  const char* bus;          // "DEMO", "PCI", "PCIE", "ISA" or "USB"
};

// The product id of the row that ends the table; the row's texts are NULL.
inline constexpr DWORD CATALOGUE_END_PRODUCT_ID = 0xFFFF;

// The rows, the demo product first, ended by the terminator row.
extern "C" SETWRIGHT_API const CatalogueRow ProductCatalogue[];

// The row's product id equals `productId` (the terminator is not a row).
SETWRIGHT_API const CatalogueRow* CatalogueFindProductId(DWORD productId);
// The row's hardware id, upper-cased, contains `hardwareId` upper-cased.
SETWRIGHT_API const CatalogueRow* CatalogueFindHardwareIdContaining(const char* hardwareId);
// The row's hardware id, upper-cased, equals `hardwareId` upper-cased.
SETWRIGHT_API const CatalogueRow* CatalogueFindHardwareId(const char* hardwareId);
// The row's hardware id, as it stands, equals a device's first hardware id
// upper-cased.
SETWRIGHT_API const CatalogueRow* CatalogueFindDeviceHardwareId(const char* deviceHardwareId);
// A device's hardware id begins with the row's hardware id (exact case).
SETWRIGHT_API const CatalogueRow* CatalogueFindHardwareIdPrefix(const char* deviceHardwareId);
// The row's kernel key, upper-cased, contains `kernelKey` upper-cased.
SETWRIGHT_API const CatalogueRow* CatalogueFindKernelKeyContaining(const char* kernelKey);
// The row's kernel key, upper-cased, contains `kernelKey` as it is passed
// (callers pass a key they upper-cased themselves).
SETWRIGHT_API const CatalogueRow* CatalogueFindKernelKeyContainingAsPassed(const char* kernelKey);
// The row's INF file (the part of its INF path after the first backslash),
// upper-cased, occurs in `infPath` upper-cased.
SETWRIGHT_API const CatalogueRow* CatalogueFindInfFile(const char* infPath);
