// A port read from Python (`dev.inputs[0]`, the package's whole path: the
// index checked against the model, the extension, the GIL released) beside
// the same read through libzeldaq's C API, in interleaved rounds of one run.
// Each side has a simulated MXR-7250 of its own (a device has one control
// handle); the two swap modules halfway, so that neither side keeps a module
// whose connection the shared machine happens to slow. The medians are
// reported as a ratio (goal: at most 1.2).
#include <benchmark/benchmark.h>
#include <pybind11/embed.h>
#include <zeldaq/zeldaq.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "e2e_support.h"
#include "ratio.h"

namespace py = pybind11;

namespace {

std::string g_root;
zeldaq_device* g_device = nullptr;
py::object g_python_use;
py::object g_python_read;
const char* const SERIALS[2] = {"PYBENCH0", "PYBENCH1"};

// Python on module `python_side`, the C API on the other.
bool assign(int python_side) {
  zeldaq_close(g_device);
  g_device = nullptr;
  g_python_use(SERIALS[python_side]);
  const zeldaq_status opened =
      zeldaq_open_serial(g_root.c_str(), SERIALS[1 - python_side], ZELDAQ_OPEN_CONTROL, &g_device);
  if (opened != ZELDAQ_OK) std::fprintf(stderr, "python_bench: open failed: 0x%08X %s\n", opened, zeldaq_strerror(opened));
  return opened == ZELDAQ_OK;
}

// Python times its own read, so the call from here into the interpreter is
// not counted; its clock's own cost is.
constexpr const char* PYTHON_SIDE = R"(
import sys, time
sys.path.insert(0, package_dir)
import zeldaq
dev = None

def use(serial):
    global dev
    if dev is not None:
        dev.close()
    dev = zeldaq.open(serial=serial, root=root)

def one_read():
    start = time.perf_counter_ns()
    dev.inputs[0]
    return time.perf_counter_ns() - start
)";

void BM_PortReadFromPythonAndC(benchmark::State& state) {
  auto& python = bench::samples()["python read"];
  auto& c = bench::samples()["C API read"];
  if (!assign(static_cast<int>(state.range(0)))) {
    state.SkipWithError("open failed");
    return;
  }
  std::uint8_t value = 0;
  for (auto _ : state) {
    python.push_back(g_python_read().cast<double>());
    const auto start = bench::Clock::now();
    if (zeldaq_read_inputs(g_device, 0, 1, &value) != ZELDAQ_OK) std::abort();
    c.push_back(std::chrono::duration<double, std::nano>(bench::Clock::now() - start).count());
  }
}
BENCHMARK(BM_PortReadFromPythonAndC)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
  e2e::Daemon daemon({"MXR-7250@PYBENCH0", "MXR-7250@PYBENCH1"});
  if (!daemon.ready() || e2e::zeldaq(daemon.root(), {"configure"}).status != 0) {
    std::fprintf(stderr, "python_bench: zeldaqd did not start\n%s", daemon.log().c_str());
    return 1;
  }
  g_root = daemon.root();
  {
    py::scoped_interpreter interpreter;
    py::dict scope;
    scope["__builtins__"] = py::module_::import("builtins");
    scope["package_dir"] = ZEL_PYTHON_PACKAGE_DIR;
    scope["root"] = daemon.root();
    py::exec(PYTHON_SIDE, scope);
    g_python_use = scope["use"];
    g_python_read = scope["one_read"];
    bench::run_all(argc, argv);
    const double p = bench::median_of("python read"), c = bench::median_of("C API read");
    std::printf("\nMedians of the per-round times: Python %.2f us, C API %.2f us\n", p / 1000, c / 1000);
    bench::report_ratio("port read, Python against the C API", p, c, 1.2, true);
    py::exec("dev.close()", scope);
    g_python_use = py::object();
    g_python_read = py::object();
  }
  zeldaq_close(g_device);
  return 0;
}
