// Enumerate-and-delete of the registry at two sizes: the subkeys of one key
// found by index and deleted one by one, as the tools remove store entries,
// for 10,000 subkeys against 1,000. The processor time may grow at most
// 12-fold (the least of five rounds each: the machine is shared).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "ratio.h"
#include "win32/machine.h"
#include "win32/registry.h"

namespace {

constexpr char kParent[] = "SOFTWARE\\Bench\\Entries";

// A fresh root holding `n` subkeys, each with a value as a store entry has.
std::string populate(int n) {
  std::string root = (std::filesystem::temp_directory_path() / "zelbench-XXXXXX").string();
  if (mkdtemp(root.data()) == nullptr || !win32_set_root(root)) std::abort();
  HKEY parent = nullptr;
  if (RegCreateKeyA(HKEY_LOCAL_MACHINE, kParent, &parent) != ERROR_SUCCESS) std::abort();
  for (int i = 0; i < n; ++i) {
    char name[24];
    std::snprintf(name, sizeof name, "Device%03d", i);
    HKEY entry = nullptr;
    RegCreateKeyA(parent, name, &entry);
    const DWORD product = 0x823;
    RegSetValueExA(entry, "ProductID", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&product), sizeof product);
    RegCloseKey(entry);
  }
  RegCloseKey(parent);
  return root;
}

void enumerate_and_delete() {
  HKEY parent = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParent, 0, KEY_ALL_ACCESS, &parent) != ERROR_SUCCESS) std::abort();
  char name[256];
  for (DWORD index = 0; RegEnumKeyA(parent, index, name, sizeof name) == ERROR_SUCCESS;)
    if (RegDeleteKeyA(parent, name) != ERROR_SUCCESS) ++index;
  RegCloseKey(parent);
}

void BM_EnumerateAndDelete(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    const std::string root = populate(n);
    state.ResumeTiming();
    const double start = bench::cpu_seconds();
    enumerate_and_delete();
    bench::samples()[std::to_string(n)].push_back(bench::cpu_seconds() - start);
    state.PauseTiming();
    win32_set_root("");
    std::filesystem::remove_all(root);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_EnumerateAndDelete)->Arg(1000)->Arg(10000)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bench::run_all(argc, argv);
  std::printf("\nEnumerate-and-delete, least processor seconds of 5 rounds:\n");
  bench::report_ratio("10,000 subkeys against 1,000", bench::least_of("10000"), bench::least_of("1000"), 12.0, true);
  return 0;
}
