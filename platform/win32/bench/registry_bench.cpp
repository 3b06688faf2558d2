// Enumeration cost of the registry: a forward scan of N subkeys or values by
// index should grow as N log N, not N^2 (see the README's "Enumeration cost").
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "win32/machine.h"
#include "win32/registry.h"

namespace {

// A fresh root holding one key with `n` subkeys and `n` values.
HKEY populate(int n, std::string& root) {
  std::string pattern = (std::filesystem::temp_directory_path() / "zelbench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr || !win32_set_root(pattern)) std::abort();
  root = pattern;
  HKEY key = nullptr;
  RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Bench", &key);
  for (int i = 0; i < n; ++i) {
    const std::string name = "Device" + std::to_string(i);
    HKEY sub = nullptr;
    RegCreateKeyA(key, name.c_str(), &sub);
    RegCloseKey(sub);
    const DWORD value = static_cast<DWORD>(i);
    RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  }
  return key;
}

void ScanSubkeys(benchmark::State& state) {
  std::string root;
  HKEY key = populate(static_cast<int>(state.range(0)), root);
  char name[256];
  for (auto _ : state)
    for (DWORD i = 0; RegEnumKeyA(key, i, name, sizeof name) == ERROR_SUCCESS; ++i) benchmark::DoNotOptimize(name);
  state.SetComplexityN(state.range(0));
  RegCloseKey(key);
  std::filesystem::remove_all(root);
}

void ScanValues(benchmark::State& state) {
  std::string root;
  HKEY key = populate(static_cast<int>(state.range(0)), root);
  char name[256];
  for (auto _ : state) {
    DWORD chars = sizeof name;
    for (DWORD i = 0; RegEnumValueA(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS; ++i)
      chars = sizeof name;
  }
  state.SetComplexityN(state.range(0));
  RegCloseKey(key);
  std::filesystem::remove_all(root);
}

BENCHMARK(ScanSubkeys)->RangeMultiplier(4)->Range(256, 16384)->Complexity();
BENCHMARK(ScanValues)->RangeMultiplier(4)->Range(256, 16384)->Complexity();

}  // namespace

BENCHMARK_MAIN();
