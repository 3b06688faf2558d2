// The INF reader at two sizes: a file of 100,000 sections against one of
// 1,000 (each section a header alone, the cheapest way to have many), read
// alone (win32_inf_check) and staged into the driver store
// (SetupCopyOEMInfA). Reading is one pass, so each may grow at most 120-fold
// (the least processor time of five rounds: the machine is shared).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ratio.h"
#include "win32/files.h"
#include "win32/infcheck.h"
#include "win32/machine.h"
#include "win32/setupapi.h"

namespace {

std::string inf_with_sections(int n) {
  std::string text = "[Version]\r\nSignature=\"$Windows NT$\"\r\nClass=ZelDAQ\r\n"
                     "ClassGuid={63B1F11D-C727-4D95-8338-A3D7E3F40416}\r\n";
  char header[16];
  for (int i = 0; i < n; ++i) {
    std::snprintf(header, sizeof header, "[S%05d]\n", i);
    text += header;
  }
  return text;
}

// The smaller file is read as often as makes the same number of sections per
// round, and the round's time divided among its reads: a lone read of a small
// file is too short to time on a shared machine.
void BM_Read(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int reads = 100000 / n;
  const std::string text = inf_with_sections(n);
  for (auto _ : state) {
    const double start = bench::cpu_seconds();
    for (int i = 0; i < reads; ++i)
      if (win32_inf_check(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()) != 0) std::abort();
    bench::samples()["read " + std::to_string(n)].push_back((bench::cpu_seconds() - start) / reads);
  }
}
BENCHMARK(BM_Read)->Arg(1000)->Arg(100000)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_Stage(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string text = inf_with_sections(n);
  for (auto _ : state) {
    state.PauseTiming();
    std::string root = (std::filesystem::temp_directory_path() / "zelbench-XXXXXX").string();
    if (mkdtemp(root.data()) == nullptr || !win32_set_root(root)) std::abort();
    FILE* f = win32_fopen("C:\\big.inf", "wb");
    if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) std::abort();
    state.ResumeTiming();
    const double start = bench::cpu_seconds();
    if (!SetupCopyOEMInfA("C:\\big.inf", nullptr, SPOST_PATH, SP_COPY_NOOVERWRITE, nullptr, 0, nullptr, nullptr))
      std::abort();
    bench::samples()["stage " + std::to_string(n)].push_back(bench::cpu_seconds() - start);
    state.PauseTiming();
    win32_set_root("");
    std::filesystem::remove_all(root);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Stage)->Arg(1000)->Arg(100000)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bench::run_all(argc, argv);
  std::printf("\nINF of 100,000 sections against 1,000, least processor seconds of 5 rounds:\n");
  bench::report_ratio("read", bench::least_of("read 100000"), bench::least_of("read 1000"), 120.0, true);
  bench::report_ratio("staged", bench::least_of("stage 100000"), bench::least_of("stage 1000"), 120.0, true);
  return 0;
}
