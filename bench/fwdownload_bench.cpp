// A firmware download as operators run it: the device object of a zeldaqd
// serving a simulated MXR-7250, the image's erase, program and finish records
// at the product's own pace. The flash's pauses are mandated; everything else
// (reading the file, the records' round trips through the stack, the module's
// programming) is what the download adds to them, and may be at most 1% of them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "fwdownload/fwdownload.h"
#include "ratio.h"
#include "zel7200dio/device_object.h"

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// 200 blocks of 256 bytes: the block pauses weigh as much as the erase pauses.
constexpr std::size_t kPayloadBytes = 200 * 256;
constexpr std::uint32_t kImageVersion = 0x02010000;

struct Stack {
  std::unique_ptr<e2e::Daemon> daemon;
  DeviceInterface* device = nullptr;
  std::string image;
};
Stack g_stack;

// A firmware file for the module whose image starts with the record the
// module boots from, so that every download is one the module confirms.
std::string write_image(const std::string& dir) {
  std::vector<char> bytes(fwdownload::HEADER_SIZE + kPayloadBytes, 0);
  const std::uint32_t magic = fwdownload::FILE_MAGIC;
  std::memcpy(bytes.data(), &magic, sizeof magic);
  std::memcpy(bytes.data() + 4, "MXR-7250", 8);
  std::memcpy(bytes.data() + 36, "2.1.0.0", 7);
  std::memcpy(bytes.data() + fwdownload::HEADER_SIZE, &kImageVersion, sizeof kImageVersion);
  std::memcpy(bytes.data() + fwdownload::HEADER_SIZE + 4, "MXR-7250", 8);
  for (std::size_t i = 16; i < kPayloadBytes; ++i)
    bytes[fwdownload::HEADER_SIZE + i] = static_cast<char>(i * 7 + 3);
  const std::string path = dir + "/mxr7250_v2100.bin";
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

void prepare() {
  g_stack.daemon = std::make_unique<e2e::Daemon>(std::vector<std::string>{"MXR-7250@ALPHA"});
  if (!g_stack.daemon->ready() || e2e::zeldaq(g_stack.daemon->root(), {"configure"}).status != 0) std::abort();
  if (ZDaqDeviceObjectCreate(0, 1, &g_stack.device) != 0) std::abort();
  g_stack.image = write_image(g_stack.daemon->root());
}

// Counts the steps, from which the pauses the transfer had to take follow.
class Steps : public fwdownload::Progress {
 public:
  void started(int) override {}
  void erasing(std::uint32_t) override { ++erases; }
  void block_done() override { ++blocks; }

  Seconds mandated(const fwdownload::Pacing& pacing) const {
    return Seconds(pacing.erase * erases + pacing.block * blocks + pacing.before_finish);
  }
  int erases = 0;
  int blocks = 0;
};

void BM_FirmwareDownload(benchmark::State& state) {
  const fwdownload::Pacing pacing;
  for (auto _ : state) {
    Steps steps;
    const auto start = Clock::now();
    if (fwdownload::download(*g_stack.device, g_stack.image, steps) != fwdownload::Outcome::Finished) std::abort();
    const Seconds took = Clock::now() - start;
    bench::samples()["beyond"].push_back((took - steps.mandated(pacing)).count());
    bench::samples()["mandated"].push_back(steps.mandated(pacing).count());
    state.counters["blocks"] = steps.blocks;
    state.counters["erases"] = steps.erases;
  }
}

BENCHMARK(BM_FirmwareDownload)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  prepare();
  bench::run_all(argc, argv);
  std::printf("\nFirmware download of %zu image bytes, median of 3 downloads:\n", kPayloadBytes);
  bench::report_ratio("time beyond the mandated pauses against them", bench::median_of("beyond"),
                      bench::median_of("mandated"), 0.01, true);
  g_stack.device->Release();
  g_stack.daemon.reset();
  return 0;
}
