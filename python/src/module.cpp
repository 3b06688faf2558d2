// zeldaq._zeldaq: the C API of libzeldaq as Python objects, and nothing more.
// Names, indices and values are checked by the pure-Python layer above; here
// every call releases the GIL while it is inside the library, and every
// failing status becomes the package's exception for it (zeldaq._errors).
//
// A zeldaq_device must not be closed while another thread is inside a call on
// it, and Python code may close from any thread. So each object counts the
// calls in flight; close() refuses new ones, waits for those in flight and only
// then releases the handle. Waits for events are taken in short slices so that
// a close (and Ctrl-C) is seen within one slice.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <zeldaq/zeldaq.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace py = pybind11;

namespace {

constexpr int SLICE_MS = 50;
constexpr std::size_t EVENT_BATCH = 64;

struct Failure {
  zeldaq_status code;
  const char* detail = nullptr;
};

// A download's progress runs inside the download's call, and the library holds
// the device for the download: a call on the device from it would wait for itself.
constexpr Failure CALLED_BACK{ZELDAQ_E_BAD_ARGUMENT, "the device is busy with this thread's firmware download"};

void check(zeldaq_status status) {
  if (status != ZELDAQ_OK && status != ZELDAQ_W_RANGE_ADJUSTED) throw Failure{status};
}

const char* or_null(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

std::string text_of(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }
#define FIELD(s, f) text_of((s).f, sizeof((s).f))

// Calls in flight on one object, and whether it is closing.
class Gate {
 public:
  // Admits a call; false once the object is closing.
  bool enter() {
    std::lock_guard lock(mutex_);
    if (closing_) return false;
    ++inside_;
    return true;
  }
  void leave() {
    std::lock_guard lock(mutex_);
    if (--inside_ == 0) drained_.notify_all();
  }
  // Refuses new calls and waits for those inside; false when already closing.
  bool close() {
    std::unique_lock lock(mutex_);
    if (closing_) return false;
    closing_ = true;
    drained_.wait(lock, [this] { return inside_ == 0; });
    return true;
  }
  bool closing() {
    std::lock_guard lock(mutex_);
    return closing_;
  }
  // The calling thread is inside a call that calls back into Python, or not.
  void calling_back(bool inside) {
    std::lock_guard lock(mutex_);
    calling_back_ = inside ? std::this_thread::get_id() : std::thread::id();
  }
  // Refuses a call from a thread that is inside one that calls back.
  void check_not_called_back() {
    std::lock_guard lock(mutex_);
    if (calling_back_ == std::this_thread::get_id()) throw CALLED_BACK;
  }

 private:
  std::mutex mutex_;
  std::condition_variable drained_;
  int inside_ = 0;
  bool closing_ = false;
  std::thread::id calling_back_;
};

// One admitted call; ZELDAQ_E_CLOSED when the object is closing or closed.
class Pass {
 public:
  explicit Pass(Gate& gate) : gate_(gate) {
    gate_.check_not_called_back();
    if (!gate_.enter()) throw Failure{ZELDAQ_E_CLOSED};
  }
  ~Pass() { gate_.leave(); }
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;

 private:
  Gate& gate_;
};

// A watch's handle, shared by its Python object and its device's list so that
// either may end it first.
struct WatchCore {
  zeldaq_watch* handle = nullptr;
  int fd = -1;
  Gate gate;
};

// Ends the watch once its calls in flight (a slice of a wait at most) are out.
void end_watch(WatchCore& watch) {
  py::gil_scoped_release unlocked;
  if (watch.gate.close()) zeldaq_watch_close(watch.handle);
}

struct DeviceCore {
  zeldaq_device* handle = nullptr;
  Gate gate;
  std::mutex watches_mutex;
  std::vector<std::shared_ptr<WatchCore>> watches;
};

class Watch {
 public:
  Watch(std::shared_ptr<DeviceCore> device, zeldaq_watch* handle)
      : device_(std::move(device)), core_(std::make_shared<WatchCore>()) {
    core_->handle = handle;
    core_->fd = zeldaq_watch_fd(handle);
    std::lock_guard lock(device_->watches_mutex);
    device_->watches.push_back(core_);
  }
  ~Watch() { close(); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  int fileno() {
    Pass pass(core_->gate);
    return core_->fd;
  }

  // Up to timeout_ms (-1: no bound), in slices; the events taken, empty at the timeout.
  std::vector<zeldaq_event> wait(int timeout_ms) {
    if (timeout_ms < -1) throw Failure{ZELDAQ_E_BAD_ARGUMENT};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    for (;;) {
      int slice = SLICE_MS;
      if (timeout_ms >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        slice = static_cast<int>(std::clamp<long long>(left.count(), 0, SLICE_MS));
      }
      std::vector<zeldaq_event> events = wait_once(slice);
      if (!events.empty() || (timeout_ms >= 0 && std::chrono::steady_clock::now() >= deadline)) return events;
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
  }

  void clear() {
    Pass device_pass(device_->gate);
    Pass pass(core_->gate);
    py::gil_scoped_release unlocked;
    check(zeldaq_watch_clear(core_->handle));
  }

  // Harmless twice. Once the device is closing, its close ends the watch.
  void close() {
    device_->gate.check_not_called_back();
    if (!device_->gate.enter()) return;
    end_watch(*core_);
    {
      std::lock_guard lock(device_->watches_mutex);
      auto& list = device_->watches;
      list.erase(std::remove(list.begin(), list.end(), core_), list.end());
    }
    device_->gate.leave();
  }

 private:
  std::vector<zeldaq_event> wait_once(int slice_ms) {
    Pass device_pass(device_->gate);
    Pass pass(core_->gate);
    std::vector<zeldaq_event> events(EVENT_BATCH);
    std::size_t count = 0;
    zeldaq_status status;
    {
      py::gil_scoped_release unlocked;
      status = zeldaq_watch_wait(core_->handle, slice_ms, events.data(), events.size(), &count);
    }
    check(status);
    events.resize(count);
    return events;
  }

  std::shared_ptr<DeviceCore> device_;
  std::shared_ptr<WatchCore> core_;
};

// Re-enters Python from the downloading thread; the first exception the
// callback raises asks for a cancel and is raised again once the library returns.
struct ProgressCall {
  py::object callback;
  std::optional<py::error_already_set> raised;

  static int call(void* context, const char* phase, uint32_t done, uint32_t total) {
    auto* self = static_cast<ProgressCall*>(context);
    py::gil_scoped_acquire locked;
    if (self->raised) return 1;
    try {
      return py::bool_(self->callback(phase, done, total)) ? 1 : 0;
    } catch (py::error_already_set& e) {
      self->raised = std::move(e);
      return 1;
    }
  }
};

class Device {
 public:
  static std::unique_ptr<Device> open(const std::optional<std::string>& root, uint32_t number, bool control) {
    zeldaq_device* handle = nullptr;
    zeldaq_status status;
    {
      py::gil_scoped_release unlocked;
      status = zeldaq_open(or_null(root), number, control ? ZELDAQ_OPEN_CONTROL : ZELDAQ_OPEN_READ, &handle);
    }
    check(status);
    return std::make_unique<Device>(handle);
  }

  static std::unique_ptr<Device> open_serial(const std::optional<std::string>& root, const std::string& serial,
                                             bool control) {
    zeldaq_device* handle = nullptr;
    zeldaq_status status;
    {
      py::gil_scoped_release unlocked;
      status = zeldaq_open_serial(or_null(root), serial.c_str(), control ? ZELDAQ_OPEN_CONTROL : ZELDAQ_OPEN_READ,
                                  &handle);
    }
    check(status);
    return std::make_unique<Device>(handle);
  }

  explicit Device(zeldaq_device* handle) : core_(std::make_shared<DeviceCore>()) { core_->handle = handle; }
  ~Device() { close(); }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Harmless twice; the watches end first, then the handle once no call is inside.
  void close() {
    core_->gate.check_not_called_back();
    std::vector<std::shared_ptr<WatchCore>> watches;
    {
      std::lock_guard lock(core_->watches_mutex);
      watches.swap(core_->watches);
    }
    for (const auto& w : watches) end_watch(*w);
    py::gil_scoped_release unlocked;
    if (core_->gate.close()) zeldaq_close(core_->handle);
  }

  bool closed() { return core_->gate.closing(); }

  py::dict info() {
    zeldaq_info i{};
    call([&] { return zeldaq_get_info(core_->handle, &i); });
    py::dict d;
    d["number"] = i.number;
    d["product_id"] = i.product_id;
    d["model"] = FIELD(i, model);
    d["serial"] = FIELD(i, serial);
    d["firmware_version"] = FIELD(i, firmware_version);
    d["driver_version"] = FIELD(i, driver_version);
    d["library_version"] = FIELD(i, library_version);
    d["description"] = FIELD(i, description);
    d["location"] = FIELD(i, location);
    d["input_ports"] = i.input_ports;
    d["output_ports"] = i.output_ports;
    d["control"] = i.control != 0;
    return d;
  }

  py::bytes read_inputs(uint32_t start, uint32_t count) { return read_ports(zeldaq_read_inputs, start, count); }
  py::bytes read_outputs(uint32_t start, uint32_t count) { return read_ports(zeldaq_read_outputs, start, count); }

  // One port: the hot path, without a bytes object between.
  int read_input(uint32_t port) {
    uint8_t value = 0;
    call([&] { return zeldaq_read_inputs(core_->handle, port, 1, &value); });
    return value;
  }

  void write_outputs(uint32_t start, const py::bytes& data) {
    const std::string bytes = data;
    call([&] {
      return zeldaq_write_outputs(core_->handle, start, static_cast<uint32_t>(bytes.size()),
                                  reinterpret_cast<const uint8_t*>(bytes.data()));
    });
  }

  bool read_input_line(uint32_t line) { return read_line(zeldaq_read_input_line, line); }
  bool read_output_line(uint32_t line) { return read_line(zeldaq_read_output_line, line); }

  void write_output_line(uint32_t line, bool level) {
    call([&] { return zeldaq_write_output_line(core_->handle, line, level ? 1 : 0); });
  }

  py::bytes get_inversion() {
    uint8_t mask[4] = {};
    call([&] { return zeldaq_get_inversion(core_->handle, mask); });
    return py::bytes(reinterpret_cast<const char*>(mask), sizeof mask);
  }

  void set_inversion(const py::bytes& data) {
    const std::string bytes = data;
    if (bytes.size() != 4) throw Failure{ZELDAQ_E_BAD_ARGUMENT};
    call([&] { return zeldaq_set_inversion(core_->handle, reinterpret_cast<const uint8_t*>(bytes.data())); });
  }

  std::unique_ptr<Watch> watch_lines(const std::vector<uint32_t>& lines, int edge) {
    zeldaq_watch* handle = nullptr;
    call([&] { return zeldaq_watch_lines(core_->handle, lines.data(), lines.size(), edge, &handle); });
    return std::make_unique<Watch>(core_, handle);
  }

  void download_firmware(const std::string& path, bool allow_not_newer, const py::object& progress) {
    ProgressCall context{progress, std::nullopt};
    const uint32_t flags = allow_not_newer ? ZELDAQ_FIRMWARE_ALLOW_NOT_NEWER : 0;
    zeldaq_progress_fn fn = progress.is_none() ? nullptr : &ProgressCall::call;
    zeldaq_status status;
    {
      Pass pass(core_->gate);
      core_->gate.calling_back(true);
      {
        py::gil_scoped_release unlocked;
        status = zeldaq_download_firmware(core_->handle, path.c_str(), flags, fn, &context);
      }
      core_->gate.calling_back(false);
    }
    if (context.raised) throw std::move(*context.raised);
    check(status);
  }

 private:
  template <class F>
  void call(F&& body) {
    Pass pass(core_->gate);
    zeldaq_status status;
    {
      py::gil_scoped_release unlocked;
      status = body();
    }
    check(status);
  }

  template <class Read>
  py::bytes read_ports(Read read, uint32_t start, uint32_t count) {
    uint8_t values[4] = {};
    if (count > sizeof values) throw Failure{ZELDAQ_E_BAD_ARGUMENT};
    call([&] { return read(core_->handle, start, count, values); });
    return py::bytes(reinterpret_cast<const char*>(values), count);
  }

  template <class Read>
  bool read_line(Read read, uint32_t line) {
    int level = 0;
    call([&] { return read(core_->handle, line, &level); });
    return level != 0;
  }

  std::shared_ptr<DeviceCore> core_;
};

py::list list_devices(const std::optional<std::string>& root) {
  std::vector<zeldaq_device_entry> entries(16);
  for (;;) {
    std::size_t count = 0;
    zeldaq_status status;
    {
      py::gil_scoped_release unlocked;
      status = zeldaq_list(or_null(root), entries.data(), entries.size(), &count);
    }
    if (status == ZELDAQ_E_BUFFER_TOO_SMALL && count > entries.size()) {
      entries.resize(count);
      continue;
    }
    check(status);
    py::list out;
    for (std::size_t i = 0; i < count; ++i) {
      const zeldaq_device_entry& e = entries[i];
      py::dict d;
      d["number"] = e.number == ZELDAQ_NO_NUMBER ? py::object(py::none()) : py::int_(e.number);
      d["product_id"] = e.product_id;
      d["model"] = FIELD(e, model);
      d["serial"] = FIELD(e, serial);
      d["state"] = FIELD(e, state);
      d["description"] = FIELD(e, description);
      out.append(d);
    }
    return out;
  }
}

std::size_t configure(const std::optional<std::string>& root) {
  std::size_t assigned = 0;
  zeldaq_status status;
  {
    py::gil_scoped_release unlocked;
    status = zeldaq_configure(or_null(root), &assigned);
  }
  check(status);
  return assigned;
}

uint32_t resolve_serial(const std::optional<std::string>& root, const std::string& serial) {
  uint32_t number = 0;
  zeldaq_status status;
  {
    py::gil_scoped_release unlocked;
    status = zeldaq_resolve_serial(or_null(root), serial.c_str(), &number);
  }
  check(status);
  return number;
}

py::tuple event_tuple(const zeldaq_event& e) {
  return py::make_tuple(e.line, e.edge, e.coalesced != 0,
                        py::bytes(reinterpret_cast<const char*>(e.ports), sizeof e.ports), e.time);
}

}  // namespace

PYBIND11_MODULE(_zeldaq, m) {
  m.doc() = "The C API of libzeldaq; use the package zeldaq instead.";
  m.attr("API_VERSION") = ZELDAQ_API_VERSION;
  m.attr("EDGE_RISING") = static_cast<int>(ZELDAQ_EDGE_RISING);
  m.attr("EDGE_FALLING") = static_cast<int>(ZELDAQ_EDGE_FALLING);
  m.attr("EDGE_BOTH") = static_cast<int>(ZELDAQ_EDGE_BOTH);

  py::register_exception_translator([](std::exception_ptr raised) {
    try {
      if (raised) std::rethrow_exception(raised);
    } catch (const Failure& f) {
      py::object detail = f.detail ? py::object(py::str(f.detail)) : py::object(py::none());
      py::object error = py::module_::import("zeldaq._errors").attr("error_for")(f.code, detail);
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    }
  });

  m.def("strerror", [](uint32_t code) { return std::string(zeldaq_strerror(code)); }, py::arg("code"));
  m.def("default_root", [] { return std::string(zeldaq_default_root()); });
  m.def("list_devices", &list_devices, py::arg("root"));
  m.def("configure", &configure, py::arg("root"));
  m.def("resolve_serial", &resolve_serial, py::arg("root"), py::arg("serial"));

  py::class_<Watch>(m, "Watch")
      .def("fileno", &Watch::fileno)
      .def(
          "wait",
          [](Watch& w, int timeout_ms) {
            py::list out;
            for (const zeldaq_event& e : w.wait(timeout_ms)) out.append(event_tuple(e));
            return out;
          },
          py::arg("timeout_ms"))
      .def("clear", &Watch::clear)
      .def("close", &Watch::close);

  py::class_<Device>(m, "Device")
      .def_static("open", &Device::open, py::arg("root"), py::arg("number"), py::arg("control"))
      .def_static("open_serial", &Device::open_serial, py::arg("root"), py::arg("serial"), py::arg("control"))
      .def("close", &Device::close)
      .def_property_readonly("closed", &Device::closed)
      .def("info", &Device::info)
      .def("read_input", &Device::read_input, py::arg("port"))
      .def("read_inputs", &Device::read_inputs, py::arg("start"), py::arg("count"))
      .def("read_outputs", &Device::read_outputs, py::arg("start"), py::arg("count"))
      .def("write_outputs", &Device::write_outputs, py::arg("start"), py::arg("data"))
      .def("read_input_line", &Device::read_input_line, py::arg("line"))
      .def("read_output_line", &Device::read_output_line, py::arg("line"))
      .def("write_output_line", &Device::write_output_line, py::arg("line"), py::arg("level"))
      .def("get_inversion", &Device::get_inversion)
      .def("set_inversion", &Device::set_inversion, py::arg("mask"))
      .def("watch_lines", &Device::watch_lines, py::arg("lines"), py::arg("edge"))
      .def("download_firmware", &Device::download_firmware, py::arg("path"), py::arg("allow_not_newer"),
           py::arg("progress"));
}
