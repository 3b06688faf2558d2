// The messages between zeldaqd and its clients (host/PROTOCOL.md): one message
// per datagram of a Unix sequenced-packet socket, a fixed header, a checked
// payload, and descriptors riding along where a message carries them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace wire {

inline constexpr std::uint32_t MAGIC = 0x3151445A;  // "ZDQ1"
inline constexpr std::uint16_t VERSION = 1;
// Enough for the largest request buffer a client may send (64 KiB) with its records.
inline constexpr std::size_t MAX_PAYLOAD = 65536 + 1024;
inline constexpr std::size_t MAX_BUFFER = 65536;
inline constexpr std::size_t MAX_FDS = 64;
inline constexpr std::size_t MAX_PATH_BYTES = 260;
inline constexpr std::size_t SERIAL_BYTES = 32;
inline constexpr std::size_t INTERFACE_PATH_BYTES = 128;
inline constexpr std::size_t TEXT_BYTES = 128;

enum class Type : std::uint16_t {
  Open = 1,        // client: open a handle on a device interface path
  Map = 2,         // host: the device's page (one descriptor) to map
  Mapped = 3,      // client: where it mapped it
  Opened = 4,      // host: the open's status
  Ioctl = 5,       // client: one I/O-control request, event descriptors alongside
  IoctlReply = 6,  // host: its status, information and output
  List = 7,        // client: the attached modules
  ListReply = 8,   // host: one entry per module
  Sim = 9,         // client: a command for the simulated modules
  SimReply = 10,   // host: its status and a reason
  Devices = 11,         // client: the configured numbers and attached modules
  DevicesReply = 12,    // host: one part of that list (as many parts as it takes)
  Resolve = 13,         // client: a device number or serial to its configuration
  ResolveReply = 14,    // host: the device's record, or why there is none
  Configure = 15,       // client: numbers for the attached modules that have none
  ConfigureReply = 16,  // host: what got a number, and what waits for a driver
  Subscribe = 17,       // client: the changes of the devices, from now on
  Change = 18,          // host: one change (the first, kind 0, says the subscription runs)
  Description = 19,     // client: a device number's description, read or written
  DescriptionReply = 20,  // host: its status, and the description read
};

struct Header {
  std::uint32_t magic;
  std::uint16_t version;
  std::uint16_t type;
  std::uint32_t length;  // of the payload that follows
  std::uint32_t reserved;
};
static_assert(sizeof(Header) == 16);

struct OpenRequest {
  std::uint32_t desired_access;
  std::uint32_t path_length;  // the path follows, at most MAX_PATH_BYTES, no NUL
};
static_assert(sizeof(OpenRequest) == 8);

struct MapNotice {
  std::uint64_t offset;  // of the block within the page the descriptor holds
  std::uint64_t size;    // to map
};
static_assert(sizeof(MapNotice) == 16);

struct MappedReply {
  std::uint64_t address;  // of the block in the client, 0 when it could not map
};
static_assert(sizeof(MappedReply) == 8);

struct OpenedReply {
  std::int32_t status;
  std::uint32_t reserved;
};
static_assert(sizeof(OpenedReply) == 8);

struct IoctlRequest {
  std::uint32_t code;
  std::uint32_t input_length;   // input bytes follow the handle values
  std::uint32_t output_length;
  std::uint32_t handle_count;   // u64 handle values follow, one per descriptor, in order
};
static_assert(sizeof(IoctlRequest) == 16);

struct IoctlReply {
  std::int32_t status;
  std::uint32_t reserved;
  std::uint64_t information;  // output bytes follow: the whole payload's rest
};
static_assert(sizeof(IoctlReply) == 16);

struct ListReplyHeader {
  std::uint32_t count;
  std::uint32_t reserved;
};
static_assert(sizeof(ListReplyHeader) == 8);

struct ModuleEntry {
  std::uint16_t id_product;
  std::uint16_t open_handles;
  std::uint32_t reserved;
  char serial[SERIAL_BYTES];                 // NUL-padded
  char interface_path[INTERFACE_PATH_BYTES];  // NUL-padded
};
static_assert(sizeof(ModuleEntry) == 168);

enum class SimOp : std::uint32_t { Plug = 1, Unplug = 2, SetInput = 3, Fault = 4, ClearFault = 5 };

struct SimRequest {
  std::uint32_t op;
  std::uint16_t id_product;  // Plug
  std::uint16_t reserved;
  std::uint32_t a;           // SetInput: port; Fault: kind
  std::uint32_t b;           // SetInput: value
  char serial[SERIAL_BYTES];  // NUL-padded; empty for Plug lets the host choose
};
static_assert(sizeof(SimRequest) == 48);

struct SimReply {
  std::int32_t status;
  std::uint32_t reserved;
  char serial[SERIAL_BYTES];  // the module concerned (the one plugged, for Plug)
  char text[TEXT_BYTES];      // why it failed, NUL-padded
};
static_assert(sizeof(SimReply) == 168);

// A configured number or an attached module, as zeldaq list shows it.
inline constexpr std::uint32_t NO_NUMBER = 0xFFFFFFFF;
inline constexpr std::size_t MODEL_BYTES = 16;
inline constexpr std::size_t STATE_BYTES = 32;
inline constexpr std::uint32_t DEVICE_ATTACHED = 0x1;  // the module is attached
inline constexpr std::uint32_t DEVICE_PENDING = 0x2;   // a stop waits for its open handles

struct DeviceRecord {
  std::uint32_t number;      // NO_NUMBER when none is configured
  std::uint32_t product_id;  // 0 when not known
  std::uint16_t id_product;  // 0 when not attached
  std::uint16_t open_handles;
  std::uint32_t flags;       // DEVICE_*
  char model[MODEL_BYTES];
  char serial[SERIAL_BYTES];
  char state[STATE_BYTES];   // "running", "no driver", "disabled", "problem N", "not attached", "no node"
  char description[TEXT_BYTES];
  char interface_path[INTERFACE_PATH_BYTES];  // the configured one, else the one the driver registered
};
static_assert(sizeof(DeviceRecord) == 352);

// Each part of the list: `count` records from index `first` of `total`; the
// parts come in order, the last ending at `total`.
struct DevicesPart {
  std::uint32_t total;
  std::uint32_t first;
  std::uint32_t count;
  std::uint32_t reserved;
};
static_assert(sizeof(DevicesPart) == 16);
inline constexpr std::size_t DEVICES_PER_PART = (MAX_PAYLOAD - sizeof(DevicesPart)) / sizeof(DeviceRecord);

enum class ResolveBy : std::uint32_t { Number = 1, Serial = 2 };

struct ResolveRequest {
  std::uint32_t by;  // ResolveBy
  std::uint32_t number;
  char serial[SERIAL_BYTES];
};
static_assert(sizeof(ResolveRequest) == 40);

// Status: 0 the record follows; 0xE0000040 no such number or serial
// configured; 0xE0000017 the configuration cannot be read (text says why).
struct ResolveReply {
  std::int32_t status;
  std::uint32_t reserved;
  char text[TEXT_BYTES];
  DeviceRecord device;
};
static_assert(sizeof(ResolveReply) == 488);

// What configuring did to one attached module without a number.
struct ConfigureOutcome {
  std::uint32_t number;  // NO_NUMBER: no driver runs on it yet, so it has no interface
  std::uint16_t id_product;
  std::uint16_t reserved;
  char serial[SERIAL_BYTES];
};
static_assert(sizeof(ConfigureOutcome) == 40);
// One request gives at most this many modules a number, and tells of at most
// this many waiting for a driver; `remaining` says how many more modules can
// get one at the next request.
inline constexpr std::size_t CONFIGURE_PER_REQUEST = 768;

struct ConfigureReply {
  std::int32_t status;  // 0, or 0xE0000017 with the text
  std::uint32_t count;  // outcomes that follow
  std::uint32_t remaining;
  std::uint32_t reserved;
  char text[TEXT_BYTES];
};
static_assert(sizeof(ConfigureReply) == 144);

enum class ChangeKind : std::uint32_t { Subscribed = 0, Arrived = 1, Removed = 2, State = 3, Pending = 4 };

struct ChangeNotice {
  std::uint32_t kind;  // ChangeKind
  std::uint32_t number;
  char serial[SERIAL_BYTES];
  char state[STATE_BYTES];
};
static_assert(sizeof(ChangeNotice) == 72);

// A description travels as UTF-16 without a NUL, as the device library
// hands it out, at most this many bytes.
inline constexpr std::size_t MAX_DESCRIPTION_BYTES = 65534;

enum class DescriptionOp : std::uint32_t { Get = 0, Set = 1 };

struct DescriptionRequest {
  std::uint32_t number;
  std::uint32_t op;      // DescriptionOp
  std::uint32_t length;  // of the UTF-16 text that follows (Set), even
  std::uint32_t reserved;
};
static_assert(sizeof(DescriptionRequest) == 16);

// Status: 0; 0xE0000015 no such number; 0xE0000017 no database, or it cannot
// be read or written; 0xE000000E a text that is not UTF-16 (Set). The text
// read follows (Get).
struct DescriptionReply {
  std::int32_t status;
  std::uint32_t length;
};
static_assert(sizeof(DescriptionReply) == 8);

// An owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct Message {
  Type type{};
  std::vector<std::uint8_t> payload;
  std::vector<Fd> fds;
};

enum class Received { Message, Closed, Timeout, Malformed };

// Sends one message; false when the peer is gone or the socket failed.
bool send(int socket, Type type, std::span<const std::uint8_t> payload, std::span<const int> fds = {});
// Receives one message within `timeout_ms`. -1 waits in the receive itself,
// bounded only by the socket's own receive timeout (SO_RCVTIMEO), if it has
// one: a round trip then costs no extra system call. A message that is
// oversized, truncated, of another version or whose length field disagrees
// with its size is Malformed, and its descriptors are closed. The message's
// storage is reused, so a caller that keeps one allocates nothing per message.
Received receive(int socket, Message& message, int timeout_ms);
// Gives the socket's receives without a bound of their own this one.
bool set_receive_bound(int socket, int timeout_ms);

// Fixed records in payloads: copied, never aliased, so alignment is no issue.
template <class T>
bool read_at(std::span<const std::uint8_t> payload, std::size_t offset, T& value) {
  if (offset > payload.size() || payload.size() - offset < sizeof(T)) return false;
  std::memcpy(&value, payload.data() + offset, sizeof(T));
  return true;
}
template <class T>
void append(std::vector<std::uint8_t>& payload, const T& value) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
  payload.insert(payload.end(), bytes, bytes + sizeof(T));
}
template <class T>
std::span<const std::uint8_t> bytes_of(const T& value) {
  return {reinterpret_cast<const std::uint8_t*>(&value), sizeof(T)};
}

// A NUL-padded fixed text field from a string (cut to fit) and back.
template <std::size_t N>
void put_text(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}
template <std::size_t N>
std::string get_text(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

// The daemon's socket under a machine root.
std::string socket_path(const std::string& root);
// A connected socket, or an invalid Fd (errno set) when nothing listens there.
Fd connect(const std::string& path);

}  // namespace wire
