// The binding between a driver image and the framework: the record an image
// carries of the framework it was written against, and what this layer
// provides. The record sits in a section of its own, so that a loader reads it
// from the image file before anything of the image runs (its static
// initialisers run at load).
#pragma once
#include <cstdint>
#include <cstring>

// The image section that holds one WDF_BIND_INFO and nothing else.
#define WDF_BIND_SECTION ".wdfbind"

// Marks the one binding record of an image: kept by the linker, in its section,
// visible to no other module.
#define WDF_BIND_RECORD extern "C" __attribute__((section(WDF_BIND_SECTION), used, visibility("hidden")))

struct WDF_BIND_INFO {
  char Component[32];  // NUL-terminated
  std::uint32_t MajorVersion;
  std::uint32_t MinorVersion;
  std::uint32_t Build;
  std::uint32_t FunctionCount;  // entries of the function table the image calls through
};
static_assert(sizeof(WDF_BIND_INFO) == 48, "the record's layout is what loaders read");

// The framework this layer is: its component, version, build and table.
inline constexpr WDF_BIND_INFO WDF_PROVIDED_BINDING = {"KmdfLibrary", 1, 5, 6000, 387};

// Whether the layer serves an image bound as asked: the same component and
// major version, a minor version no later than provided (earlier ones are a
// subset), and a function table no longer than the one provided.
inline bool WdfBindingServed(const WDF_BIND_INFO& asked) {
  const WDF_BIND_INFO& have = WDF_PROVIDED_BINDING;
  return std::memchr(asked.Component, 0, sizeof asked.Component) != nullptr &&
         std::strcmp(asked.Component, have.Component) == 0 && asked.MajorVersion == have.MajorVersion &&
         asked.MinorVersion <= have.MinorVersion && asked.FunctionCount <= have.FunctionCount;
}
