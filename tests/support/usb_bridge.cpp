/*
 * Answers the ioctls that libusb makes on emulated usbdevfs nodes by running them against
 * simulated modules. A submitted URB is copied and queued on the lane of its endpoint, and that
 * lane's thread runs it in the simulator. The finished URB then waits in a shared list until a
 * reap hands it back to the client. A pipe standing in for the device node is drained and refilled
 * so that poll reports when there is something to reap. One mutex per module guards the lanes, the
 * finished list and the state flags.
 */
#include "usb_bridge.h"

#include <fcntl.h>
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

namespace usb_bridge {
namespace {

// A URB has no bound of its own: libusb discards it when its transfer times out.
constexpr auto URB_WAIT = std::chrono::hours(1);
// The unit in which the node's pipe is filled and drained. Freeing a whole page is what makes
// Linux report a full pipe as writable again.
constexpr std::size_t PIPE_PAGE = 4096;
constexpr std::uint8_t DT_DEVICE = 1, DT_CONFIG = 2, DT_STRING = 3, DT_INTERFACE = 4, DT_ENDPOINT = 5;
constexpr std::uint8_t GET_DESCRIPTOR = 6;
constexpr std::size_t SETUP_SIZE = 8;

// Low byte first, as USB sends 16-bit fields: 512 (0x0200) becomes 00 02.
void put16(std::vector<std::uint8_t>& bytes, std::uint16_t value) {
  bytes.push_back(static_cast<std::uint8_t>(value));
  bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}

// Each interface's descriptor is followed directly by those of its endpoints, because a parser
// assigns endpoints to the interface that precedes them. Interfaces are numbered by their position
// in the vector.
std::vector<std::uint8_t> configuration_of(const std::vector<UsbInterfaceInfo>& interfaces) {
  std::vector<std::uint8_t> bytes{9, DT_CONFIG, 0, 0, static_cast<std::uint8_t>(interfaces.size()), 1, 0, 0x80, 50};
  for (std::size_t i = 0; i < interfaces.size(); ++i) {
    const auto& endpoints = interfaces[i].endpoints;
    bytes.insert(bytes.end(), {9, DT_INTERFACE, static_cast<std::uint8_t>(i), 0,
                               static_cast<std::uint8_t>(endpoints.size()), 0xFF, 0, 0, 0});
    for (const UsbEndpointInfo& e : endpoints) {
      // These four bytes, the two of the packet size and the interval below make up the 7 that the
      // descriptor declares as its length.
      bytes.insert(bytes.end(), {7, DT_ENDPOINT, e.address, static_cast<std::uint8_t>(e.type)});
      put16(bytes, e.max_packet_size);
      bytes.push_back(e.type == UsbEndpointType::Interrupt ? 1 : 0);
    }
  }
  // The total length is known only now, so it replaces the two zeros written at the start. One
  // interface with two endpoints gives 9 + 9 + 2 * 7 = 32, stored as 32 and 0.
  bytes[2] = static_cast<std::uint8_t>(bytes.size());
  bytes[3] = static_cast<std::uint8_t>(bytes.size() >> 8);
  return bytes;
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  // Two digits and the terminating zero. The padding in the format matters: 0x0a must give "0a",
  // or every later byte would be read shifted by a digit.
  char two[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    text += two;
  }
  return text;
}

// What the kernel puts in a reaped URB's status for the module's answer.
int urb_status(USBD_STATUS status) {
  // Statuses without a line of their own, such as the invalid parameter that execute returns for a
  // short control URB, end as -EPROTO.
  if (USBD_SUCCESS(status)) return 0;
  if (status == USBD_STATUS_STALL_PID) return -EPIPE;
  if (status == USBD_STATUS_DEVICE_GONE) return -ESHUTDOWN;
  if (status == USBD_STATUS_CANCELED) return -ENOENT;
  if (status == USBD_STATUS_TIMEOUT) return -ETIMEDOUT;
  return -EPROTO;
}

}  // namespace

// The first byte is the length of the whole descriptor, two bytes per character plus two: 16
// characters give 34. It has to fit in one byte, so the text may have at most 126 characters.
// Going through unsigned char keeps a byte above 0x7F from being sign-extended into the high half.
std::vector<std::uint8_t> string_descriptor(const std::string& text) {
  std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(2 + 2 * text.size()), DT_STRING};
  for (char c : text) put16(bytes, static_cast<unsigned char>(c));
  return bytes;
}

Description Description::of(sim::SimModule& module) {
  const USB_DEVICE_DESCRIPTOR d = module.device_descriptor();
  std::vector<std::uint8_t> device(sizeof d);
  // Copied byte for byte, so the struct's layout in memory is what goes over the wire.
  std::memcpy(device.data(), &d, sizeof d);
  return {device, configuration_of(module.interfaces()), module.serial(), false};
}

// One submitted URB. The umockdev objects are touched on umockdev's thread
// only; the lane that runs the URB works on `bytes`, the copy of its buffer.
struct Urb {
  // Its reference, and that of `buffer`, is dropped by reap, or by the destructor for a URB that
  // was not reaped.
  UMockdevIoctlData* data;    // the client's URB, referenced from submit to reap
  UMockdevIoctlData* buffer;  // its buffer (null when empty), a child of `data`
  gulong address;             // the client's address of the URB, as discards name it
  std::uint8_t type;
  std::uint8_t endpoint;
  // For a control URB this begins with the 8 setup bytes, followed by the data stage.
  std::vector<std::uint8_t> bytes;
  int status = 0;
  int actual = 0;
  // Set by discard while the lane is running the URB; run_lane then reports -ENOENT whatever the
  // transfer returned, unless the module is gone.
  bool discarded = false;
  // Set by finish under the mutex; discard waits for it.
  bool done = false;
};

// One endpoint's URBs, run one at a time in submission order.
struct Lane {
  // A URB is in one place at a time: in this queue, in `running`, or in the module's reapable_
  // list. Each move is made under the mutex, apart from the last one out of reapable_ into the
  // hands of reap.
  std::deque<Urb*> queue;
  Urb* running = nullptr;
  std::condition_variable wake;
  // Set by run_lane as it leaves its loop, which tells stop_lanes that no transfer is left to
  // abort.
  bool finished = false;
  std::thread thread;
};

// One plugged-in module: its node, its ioctl handler and its lanes. The mutex is released before
// calls into the simulator and before an ioctl is completed, since a transfer can block for long
// and the lanes need the mutex to report their results.
class EmulatedModule {
 public:
  EmulatedModule(UMockdevTestbed* testbed, std::shared_ptr<sim::SimModule> module, Description description,
                 unsigned number);
  ~EmulatedModule();
  EmulatedModule(const EmulatedModule&) = delete;
  EmulatedModule& operator=(const EmulatedModule&) = delete;
  void remove();

 private:
  static gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
  bool handle(UMockdevIoctlClient* client, gulong request, UMockdevIoctlData* arg);
  void submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  void reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  void discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  void clear_halt(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  void run_lane(Lane& lane);
  USBD_STATUS execute(Urb& urb, std::size_t& transferred);
  USBD_STATUS answer_descriptor(std::span<std::uint8_t> setup, std::span<std::uint8_t> data, std::size_t& transferred);
  void finish(Urb* urb, int status, int actual);  // under mutex_
  void fill_pipe();                                // under mutex_
  void stop_lanes();

  UMockdevTestbed* testbed_;
  std::shared_ptr<sim::SimModule> module_;
  // Constant after construction, so the lane threads read it without the mutex.
  const Description description_;
  std::string sys_path_;
  std::string dev_path_;
  UMockdevIoctlBase* handler_;
  // Stays -1 if the node could not be opened; fill_pipe then does nothing.
  int pipe_ = -1;

  std::mutex mutex_;
  // Notified when a URB finishes and when a lane ends; discard and stop_lanes wait on it.
  std::condition_variable landed_;
  // Keyed by endpoint address, with control URBs under 0. Each lane's thread holds a reference to
  // its entry, which stays valid because a map does not move its nodes and no entry is erased
  // before the threads are joined.
  std::map<std::uint8_t, Lane> lanes_;
  // Finished URBs in order of completion, which across endpoints can differ from the order of
  // submission.
  std::deque<Urb*> reapable_;
  bool pipe_full_ = false;
  // Set once by remove and not cleared: a module plugged in again gets a new EmulatedModule.
  bool gone_ = false;
  bool stopping_ = false;
};

EmulatedModule::EmulatedModule(UMockdevTestbed* testbed, std::shared_ptr<sim::SimModule> module,
                               Description description, unsigned number)
    : testbed_(testbed), module_(std::move(module)), description_(std::move(description)),
      handler_(umockdev_ioctl_base_new()) {
  // A module plugged in again starts cold.
  module_->set_fault(sim::Fault::Unplugged, false);
  char name[64];
  std::snprintf(name, sizeof name, "bus/usb/001/%03u", number);
  dev_path_ = std::string("/dev/") + name;
  sys_path_ = "/sys/devices/usb1/1-" + std::to_string(number);
  g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(on_ioctl), this);
  // The handler answers before the device can be seen.
  umockdev_testbed_attach_ioctl(testbed_, dev_path_.c_str(), handler_, nullptr);
  // umockdev's node would be a regular file, always ready for poll, which
  // would spin libusb's event loop. A pipe kept full is ready for writing only
  // while completed URBs wait to be reaped, as usbdevfs is. It is in place
  // before the device shows in sysfs, so no one can open anything else.
  char* root = umockdev_testbed_get_root_dir(testbed_);
  const std::string node = std::string(root) + dev_path_;
  g_free(root);
  std::filesystem::create_directories(std::filesystem::path(node).parent_path());
  mkfifo(node.c_str(), 0666);
  // Opening a FIFO for reading and writing succeeds without another process at the other end, and
  // gives finish and fill_pipe both directions on one descriptor. Without O_NONBLOCK the filling
  // loop would block on the full pipe instead of ending.
  pipe_ = open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  {
    std::lock_guard lock(mutex_);
    fill_pipe();
  }
  // Taken from the module and not from description_, which may differ on purpose: sysfs shows
  // these descriptors, while answer_descriptor sends those of description_.
  const Description truth = Description::of(*module_);
  // `name + 12` skips "bus/usb/001/" and leaves the padded number: device 2 gives DEVNUM=002,
  // whereas the devnum attribute holds a plain 2.
  const std::string text = "P: /devices/usb1/1-" + std::to_string(number) +
                           "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: BUSNUM=001\nE: DEVNUM=" +
                           std::string(name + 12) + "\nE: DEVNAME=" + dev_path_ +
                           "\nA: busnum=1\\n\nA: devnum=" + std::to_string(number) +
                           "\\n\nA: speed=480\\n\nA: bConfigurationValue=1\\n\nH: descriptors=" +
                           hex(truth.device) + hex(truth.configuration) + "\n";
  umockdev_testbed_add_from_string(testbed_, text.c_str(), nullptr);
  umockdev_testbed_uevent(testbed_, sys_path_.c_str(), "add");
}

EmulatedModule::~EmulatedModule() {
  // The lanes must have ended before anything is released, as their threads use this object and
  // the URBs.
  stop_lanes();
  umockdev_testbed_detach_ioctl(testbed_, dev_path_.c_str(), nullptr);
  g_object_unref(handler_);
  auto release = [](Urb* urb) {
    if (urb->buffer) g_object_unref(urb->buffer);
    g_object_unref(urb->data);
    delete urb;
  };
  // No URB is missed here: a lane passes its running URB to finish before it stops, so with the
  // threads joined each one left is either queued or reapable.
  for (auto& [endpoint, lane] : lanes_) std::for_each(lane.queue.begin(), lane.queue.end(), release);
  std::for_each(reapable_.begin(), reapable_.end(), release);
  if (pipe_ >= 0) close(pipe_);
}

void EmulatedModule::remove() {
  // The uevent first, as the kernel sends it: libusb learns of the departure
  // from it, then finds its URBs ended and its ioctls refused.
  umockdev_testbed_uevent(testbed_, sys_path_.c_str(), "remove");
  {
    std::lock_guard lock(mutex_);
    // Set before the fault below ends the running transfers, so that run_lane reports them as
    // -ESHUTDOWN whatever status the simulator returns.
    gone_ = true;
    for (auto& [endpoint, lane] : lanes_) {
      // Queued URBs have not reached the simulator and are ended here. They move to reapable_, so
      // the queue is cleared to keep each URB in one list; the destructor would otherwise release
      // it twice.
      for (Urb* urb : lane.queue) finish(urb, -ESHUTDOWN, 0);
      lane.queue.clear();
    }
  }
  // The module loses power with the cable: what it was doing ends at once.
  module_->set_fault(sim::Fault::Unplugged, true);
  umockdev_testbed_remove_device(testbed_, sys_path_.c_str());
}

void EmulatedModule::stop_lanes() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& [endpoint, lane] : lanes_) lane.wake.notify_all();
  }
  for (auto& entry : lanes_) {
    Lane& lane = entry.second;
    // An abort reaches only a transfer already waiting, so it is repeated
    // until the lane has left the simulator.
    std::unique_lock lock(mutex_);
    while (!lane.finished) {
      // The lane needs the mutex to finish its URB and set `finished`, so it is not held during
      // the abort.
      lock.unlock();
      module_->abort_endpoint(entry.first);
      lock.lock();
      landed_.wait_for(lock, std::chrono::milliseconds(10), [&] { return lane.finished; });
    }
    lock.unlock();
    lane.thread.join();
  }
}

gboolean EmulatedModule::on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  // The result tells umockdev whether the ioctl was handled; false leaves it to umockdev's own
  // handling.
  return static_cast<EmulatedModule*>(self)->handle(client, umockdev_ioctl_client_get_request(client),
                                                    umockdev_ioctl_client_get_arg(client));
}

bool EmulatedModule::handle(UMockdevIoctlClient* client, gulong request, UMockdevIoctlData* arg) {
  bool gone;
  {
    std::lock_guard lock(mutex_);
    gone = gone_;
  }
  // Completing a client takes the ioctl's return value and then its errno, so a refusal is -1 with
  // the error and a success is 0 with 0.
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      // The capability to reap after a disconnect is backed by remove and reap: URBs ended by the
      // departure can still be collected.
      UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), nullptr);
      *reinterpret_cast<guint32*>(caps->data) = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                                USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
      g_object_unref(caps);
      umockdev_ioctl_client_complete(client, 0, 0);
      return true;
    }
    case USBDEVFS_CLAIMINTERFACE:
      // A departed module answers ENODEV even when it is also marked busy.
      umockdev_ioctl_client_complete(client, gone || description_.busy ? -1 : 0,
                                     gone ? ENODEV : description_.busy ? EBUSY : 0);
      return true;
    case USBDEVFS_RELEASEINTERFACE:
      umockdev_ioctl_client_complete(client, gone ? -1 : 0, gone ? ENODEV : 0);
      return true;
    case USBDEVFS_GETDRIVER:  // no kernel driver is bound
      umockdev_ioctl_client_complete(client, -1, gone ? ENODEV : ENODATA);
      return true;
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
      clear_halt(client, arg);
      return true;
    case USBDEVFS_SUBMITURB:
      submit(client, arg);
      return true;
    case USBDEVFS_REAPURBNDELAY:
      reap(client, arg);
      return true;
    case USBDEVFS_DISCARDURB:
      discard(client, arg);
      return true;
    default:
      return false;
  }
}

void EmulatedModule::clear_halt(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  UMockdevIoctlData* endpoint = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), nullptr);
  // The argument points to an unsigned int holding the endpoint address, so four bytes are read
  // and then narrowed to one.
  const unsigned address = *reinterpret_cast<unsigned*>(endpoint->data);
  g_object_unref(endpoint);
  module_->reset_endpoint(static_cast<std::uint8_t>(address));
  umockdev_ioctl_client_complete(client, 0, 0);
}

void EmulatedModule::submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
  const auto* urb = reinterpret_cast<const usbdevfs_urb*>(data->data);
  const int length = std::max(urb->buffer_length, 0);
  // The buffer is resolved through the URB's own pointer field, which ties it to `data`: when the
  // URB is written back to the client, its buffer goes along. A zero or negative length leaves it
  // null.
  UMockdevIoctlData* buffer =
      length > 0 ? umockdev_ioctl_data_resolve(data, offsetof(usbdevfs_urb, buffer), length, nullptr) : nullptr;
  auto* submitted = new Urb{data, buffer, data->client_addr, urb->type, urb->endpoint, {}};
  // Copied for reads as well as writes: the size of `bytes` is the room that the transfer has to
  // fill.
  if (buffer) submitted->bytes.assign(buffer->data, buffer->data + length);
  std::unique_lock lock(mutex_);
  if (gone_) {
    lock.unlock();
    if (buffer) g_object_unref(buffer);
    g_object_unref(data);
    delete submitted;
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return;
  }
  // Control URBs share lane 0 whatever endpoint they name, so they run one after the other on the
  // default pipe.
  const std::uint8_t endpoint = submitted->type == USBDEVFS_URB_TYPE_CONTROL ? 0 : submitted->endpoint;
  auto [lane, created] = lanes_.try_emplace(endpoint);
  lane->second.queue.push_back(submitted);
  // The thread starts with the first URB for its endpoint. It cannot look at the queue until the
  // mutex is released below, by which time the URB is in it.
  if (created) lane->second.thread = std::thread([this, &l = lane->second] { run_lane(l); });
  lane->second.wake.notify_one();
  lock.unlock();
  // The submission succeeds as soon as the URB is queued; the transfer's own result reaches the
  // client through reap.
  umockdev_ioctl_client_complete(client, 0, 0);
}

void EmulatedModule::reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  std::unique_lock lock(mutex_);
  if (reapable_.empty()) {
    fill_pipe();
    // ENODEV is given only once the list is empty, so a client that keeps reaping after an unplug
    // first gets back the URBs that have ended.
    const int error = gone_ ? ENODEV : EAGAIN;
    lock.unlock();
    umockdev_ioctl_client_complete(client, -1, error);
    return;
  }
  Urb* urb = reapable_.front();
  reapable_.pop_front();
  // With the last finished URB taken, the node must stop polling as writable, or the client's
  // event loop would keep waking for nothing.
  if (reapable_.empty()) fill_pipe();
  lock.unlock();
  auto* reaped = reinterpret_cast<usbdevfs_urb*>(urb->data->data);
  reaped->status = urb->status;
  reaped->actual_length = urb->actual;
  // The whole buffer goes back, setup bytes included for a control URB; actual_length tells the
  // client how much of it counts.
  if (urb->buffer) std::memcpy(urb->buffer->data, urb->bytes.data(), urb->bytes.size());
  // Handed back through the reap's pointer, the URB and its buffer are
  // written to the client when the reap completes.
  UMockdevIoctlData* pointer = umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), nullptr);
  umockdev_ioctl_data_set_ptr(pointer, 0, urb->data);
  umockdev_ioctl_client_complete(client, 0, 0);
  g_object_unref(pointer);
  if (urb->buffer) g_object_unref(urb->buffer);
  g_object_unref(urb->data);
  delete urb;
}

void EmulatedModule::discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  // Here the argument is itself the client's address of the URB, not a pointer to follow. It is
  // compared with the address recorded at submission.
  const gulong address = *reinterpret_cast<const gulong*>(arg->data);
  std::unique_lock lock(mutex_);
  for (auto& [endpoint, lane] : lanes_) {
    auto queued = std::find_if(lane.queue.begin(), lane.queue.end(), [&](Urb* u) { return u->address == address; });
    if (queued != lane.queue.end()) {
      // A queued URB ends without reaching the simulator. finish comes before the erase, which
      // invalidates the iterator.
      finish(*queued, -ENOENT, 0);
      lane.queue.erase(queued);
      lock.unlock();
      umockdev_ioctl_client_complete(client, 0, 0);
      return;
    }
    if (lane.running && lane.running->address == address) {
      // Kept in a local because run_lane clears lane.running when the transfer ends, while the Urb
      // itself lives on until it is reaped.
      Urb* running = lane.running;
      running->discarded = true;
      // As in stop_lanes: the abort is repeated until the transfer has ended.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      // The wait is bounded, and the ioctl succeeds in either case; the URB becomes reapable when
      // its lane finishes it.
      while (!running->done && std::chrono::steady_clock::now() < deadline) {
        lock.unlock();
        module_->abort_endpoint(endpoint);
        lock.lock();
        landed_.wait_for(lock, std::chrono::milliseconds(10), [&] { return running->done; });
      }
      lock.unlock();
      umockdev_ioctl_client_complete(client, 0, 0);
      return;
    }
  }
  lock.unlock();
  // Reached when the address is unknown or the URB has already finished: reapable_ is not
  // searched, so a discard that comes too late gets EINVAL and the URB keeps its real status.
  umockdev_ioctl_client_complete(client, -1, EINVAL);
}

void EmulatedModule::run_lane(Lane& lane) {
  std::unique_lock lock(mutex_);
  for (;;) {
    lane.wake.wait(lock, [&] { return stopping_ || !lane.queue.empty(); });
    // Stopping wins over queued work: URBs still in the queue are not run, and the destructor
    // releases them.
    if (stopping_) break;
    Urb* urb = lane.queue.front();
    lane.queue.pop_front();
    // Set under the same hold of the mutex as the pop, so discard finds the URB either in the
    // queue or here.
    lane.running = urb;
    lock.unlock();
    std::size_t transferred = 0;
    const USBD_STATUS status = execute(*urb, transferred);
    lock.lock();
    lane.running = nullptr;
    int answer = urb_status(status);
    if (gone_) answer = -ESHUTDOWN;
    else if (urb->discarded) answer = -ENOENT;
    // The byte count is passed on even for a failed or discarded URB, so the client can see what
    // was moved before it ended.
    finish(urb, answer, static_cast<int>(transferred));
  }
  lane.finished = true;
  landed_.notify_all();
}

USBD_STATUS EmulatedModule::execute(Urb& urb, std::size_t& transferred) {
  if (urb.type != USBDEVFS_URB_TYPE_CONTROL)
    return module_->transfer(urb.endpoint, urb.bytes, transferred, std::chrono::duration_cast<std::chrono::milliseconds>(URB_WAIT));
  if (urb.bytes.size() < SETUP_SIZE) return USBD_STATUS_INVALID_PARAMETER;
  const std::span<std::uint8_t> setup(urb.bytes.data(), SETUP_SIZE);
  const std::span<std::uint8_t> data(urb.bytes.data() + SETUP_SIZE, urb.bytes.size() - SETUP_SIZE);
  // Standard device requests for a descriptor are answered from description_; the other control
  // requests go to the simulator.
  if (setup[0] == 0x80 && setup[1] == GET_DESCRIPTOR) return answer_descriptor(setup, data, transferred);
  // The setup fields are little-endian: bytes 6 and 7 holding 0x12 and 0x00 give a length of 18.
  const UsbSetupPacket packet{setup[0], setup[1], static_cast<std::uint16_t>(setup[2] | setup[3] << 8),
                              static_cast<std::uint16_t>(setup[4] | setup[5] << 8),
                              static_cast<std::uint16_t>(setup[6] | setup[7] << 8)};
  // The data stage is limited both by the length in the setup packet and by the room in the
  // buffer: a length of 64 with 16 bytes of room gives 16.
  return module_->control_transfer(packet, data.first(std::min<std::size_t>(packet.length, data.size())), transferred,
                                   std::chrono::duration_cast<std::chrono::milliseconds>(URB_WAIT));
}

// The standard requests the device answers itself, from its description.
USBD_STATUS EmulatedModule::answer_descriptor(std::span<std::uint8_t> setup, std::span<std::uint8_t> data,
                                              std::size_t& transferred) {
  // The request's value carries the descriptor type in its high byte and the index in its low
  // byte.
  const std::uint8_t type = setup[3];
  const std::uint8_t index = setup[2];
  std::vector<std::uint8_t> answer;
  if (type == DT_DEVICE) answer = description_.device;
  else if (type == DT_CONFIG) answer = description_.configuration;
  else if (type == DT_STRING && index == 0) answer = {4, DT_STRING, 0x09, 0x04};
  else if (type == DT_STRING && index == 1) answer = string_descriptor("Simulated module");
  else if (type == DT_STRING && index == 2) answer = string_descriptor(module_->model().name);
  else if (type == DT_STRING && index == 3) answer = string_descriptor(description_.serial);
  else return USBD_STATUS_STALL_PID;
  // A short read gets the beginning of the descriptor and still succeeds. Asking for 9 bytes of a
  // 32-byte configuration returns its header, whose total length tells the client how much to ask
  // for next.
  transferred = std::min(answer.size(), data.size());
  std::copy_n(answer.begin(), transferred, data.begin());
  return USBD_STATUS_SUCCESS;
}

void EmulatedModule::finish(Urb* urb, int status, int actual) {
  urb->status = status;
  // A control URB's actual length counts its data stage only.
  urb->actual = actual;
  urb->done = true;
  reapable_.push_back(urb);
  // Taking one page out makes the node poll as writable. Further URBs that finish before the next
  // refill find the flag cleared and leave the pipe alone; a read that yields nothing leaves the
  // flag set.
  if (pipe_full_) {
    char page[PIPE_PAGE];
    pipe_full_ = read(pipe_, page, sizeof page) <= 0;
  }
  landed_.notify_all();
}

void EmulatedModule::fill_pipe() {
  if (pipe_full_ || pipe_ < 0) return;
  static const char page[PIPE_PAGE] = {};
  // Writes whole pages until one fails because the pipe is full. The contents do not matter, only
  // that no room is left.
  while (write(pipe_, page, sizeof page) == static_cast<ssize_t>(sizeof page)) {
  }
  pipe_full_ = true;
}

Testbed::Testbed() : testbed_(umockdev_testbed_new()), mocking_(umockdev_in_mock_environment()) {}

Testbed::~Testbed() {
  // The modules go first, since their destructors still detach their handlers from the testbed.
  modules_.clear();
  g_object_unref(testbed_);
}

unsigned Testbed::plug(std::shared_ptr<sim::SimModule> module, const Description& description) {
  // Numbers rise from 2 and are not reused, so plugging the same module in again gives it a new
  // node and a new key.
  const unsigned number = next_device_number_++;
  modules_[number] = std::make_unique<EmulatedModule>(testbed_, std::move(module), description, number);
  return number;
}

void Testbed::unplug(unsigned device_number) {
  auto found = modules_.find(device_number);
  // The entry stays in the map after removal, so its handler can go on answering a client that
  // still has the node open. An unknown number is ignored.
  if (found != modules_.end()) found->second->remove();
}

}  // namespace usb_bridge
