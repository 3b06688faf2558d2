/*
 * libzeldaq: MXR-7200DIO modules for applications.
 *
 * The library does what the measurement framework does for a device number,
 * once, for every client: it lists the attached and configured modules, gives
 * device numbers, opens a device the framework's way (the configuration
 * database's row, the product catalogue, the device library that setwright
 * installed, the device object and its digital-I/O module) and calls the
 * device object's operations on the caller's behalf.
 *
 * Every call returns a zeldaq_status: 0 for success, ZELDAQ_W_RANGE_ADJUSTED
 * (0xA0000001) as the one warning, any other value an error whose text
 * zeldaq_strerror gives. Codes of the device library and the driver pass
 * through unchanged; the codes below ZELDAQ_E_FRAMEWORK_BASE's range are the
 * library's own.
 *
 * Root: every call that takes `root` takes the machine root (a folder); NULL
 * means the process's machine root: the one a device was last opened under
 * in this process, else ZELDAQ_ROOT from the environment, else the default
 * root (zeldaq_default_root). The device library reaches the driver under the
 * process's one machine root, so the devices open in a process share one
 * root: opening under another while any is open is ZELDAQ_E_ROOT.
 *
 * Threads: the device object has no locks and a device has one control
 * handle. The library serialises the calls on one opened device, so one
 * zeldaq_device may be used from several threads; it never holds that lock
 * while it waits for an event, so one thread may write outputs while another
 * waits. Distinct devices are independent. A zeldaq_device must not be closed
 * while another thread is still inside a call on it.
 *
 * Descriptors: zeldaq_changes_fd and zeldaq_watch_fd give file descriptors
 * for poll/select/epoll (and asyncio, Qt's notifiers, an MQTT loop). They
 * become readable when something is to be read; the descriptor stays owned by
 * the library and is valid until the object is closed.
 */
#ifndef ZELDAQ_ZELDAQ_H
#define ZELDAQ_ZELDAQ_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define ZELDAQ_API
#elif defined(__GNUC__)
#define ZELDAQ_API __attribute__((visibility("default")))
#else
#define ZELDAQ_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define ZELDAQ_API_VERSION 1

typedef uint32_t zeldaq_status;

/* The package's codes that clients meet most often. */
#define ZELDAQ_OK 0x00000000u
#define ZELDAQ_W_RANGE_ADJUSTED 0xA0000001u  /* a port range was wrapped or cut to the model's ports */
#define ZELDAQ_E_OUT_OF_RANGE 0xE0000001u
#define ZELDAQ_E_NULL_POINTER 0xE0000005u
#define ZELDAQ_E_BUFFER_TOO_SMALL 0xE0000006u
#define ZELDAQ_E_NEEDS_CONTROL_HANDLE 0xE000000Fu
#define ZELDAQ_E_IN_USE 0xE0000010u          /* a control handle is already open on the device */
#define ZELDAQ_E_DISCONNECTED 0xE0000015u    /* the device is no longer connected */

/* The library's own codes. */
#define ZELDAQ_E_FRAMEWORK_BASE 0xE0000040u
#define ZELDAQ_E_NOT_CONFIGURED 0xE0000040u  /* no device has that number or serial configured */
#define ZELDAQ_E_NO_DRIVER 0xE0000041u       /* the module has no driver, or its device library is not installed */
#define ZELDAQ_E_NOT_RUNNING 0xE0000042u     /* no zeldaqd serves the root */
#define ZELDAQ_E_PERMISSION_DENIED 0xE0000043u /* the caller is not in the group zeldaq (or not root) */
#define ZELDAQ_E_BAD_ARGUMENT 0xE0000044u    /* a name, index, value or timeout the call cannot take */
#define ZELDAQ_E_CLOSED 0xE0000045u          /* the object was closed */
#define ZELDAQ_E_DISABLED 0xE0000046u        /* the device is disabled */
#define ZELDAQ_E_NOT_NEWER 0xE0000047u       /* a firmware file not newer than the device's, not allowed */
#define ZELDAQ_E_WRONG_MODEL 0xE0000048u     /* a firmware file of another model, or not a firmware file */
#define ZELDAQ_E_CANCELLED 0xE0000049u       /* a firmware download cancelled before its first erase */
#define ZELDAQ_E_NO_CONTROL 0xE000004Au      /* the operation needs a device opened with ZELDAQ_OPEN_CONTROL */
#define ZELDAQ_E_ROOT 0xE000004Bu            /* the machine root cannot be used (the text says why) */

/* The text of a code: never NULL, static storage. */
ZELDAQ_API const char* zeldaq_strerror(zeldaq_status code);

/* The root NULL stands for: the Win32 layer's machine root as the process
 * first found it (ZELDAQ_ROOT when set, else the installed default); static
 * storage. */
ZELDAQ_API const char* zeldaq_default_root(void);

/* ---- Devices: the list, numbers, changes ------------------------------ */

#define ZELDAQ_NO_NUMBER 0xFFFFFFFFu

typedef struct zeldaq_device_entry {
  uint32_t number;          /* the device number; ZELDAQ_NO_NUMBER when none is configured */
  uint32_t product_id;      /* 0 when not known */
  char model[16];           /* "MXR-7250"; empty when not known */
  char serial[64];          /* empty for a configured number whose module is not attached */
  char state[32];           /* the words zeldaq list shows: "running", "no driver", "disabled",
                               "problem N", "not attached", "no node" */
  char description[128];
} zeldaq_device_entry;

/* Fills up to `capacity` entries, configured numbers first in number order,
 * then attached modules without a number; *count is the number there are. A
 * capacity too small is ZELDAQ_E_BUFFER_TOO_SMALL with *count set (call again
 * with that many). */
ZELDAQ_API zeldaq_status zeldaq_list(const char* root, zeldaq_device_entry* entries, size_t capacity,
                                     size_t* count);

/* Gives each attached module that has none the lowest free device number;
 * *assigned (may be NULL) says how many got one. */
ZELDAQ_API zeldaq_status zeldaq_configure(const char* root, size_t* assigned);

/* A configured serial's device number; ZELDAQ_E_NOT_CONFIGURED when none. */
ZELDAQ_API zeldaq_status zeldaq_resolve_serial(const char* root, const char* serial, uint32_t* number);

/* The device-change descriptor: readable when the set of devices or a
 * device's state changes (arrival, removal, disable, enable, driver change,
 * a pending removal or driver change that waits for open handles). */
typedef struct zeldaq_changes zeldaq_changes;

typedef enum zeldaq_change_kind {
  ZELDAQ_CHANGE_ARRIVED = 1,  /* a module is attached (or its node is back) */
  ZELDAQ_CHANGE_REMOVED = 2,  /* a module was removed */
  ZELDAQ_CHANGE_STATE = 3,    /* its state changed: driver started or stopped, disabled, enabled */
  ZELDAQ_CHANGE_PENDING = 4   /* a removal, disable or driver change waits for open handles: close them */
} zeldaq_change_kind;

typedef struct zeldaq_change {
  int kind;                 /* a zeldaq_change_kind */
  uint32_t number;          /* the device number, ZELDAQ_NO_NUMBER when none is configured */
  char serial[64];
  char state[32];           /* the device's state after the change, as zeldaq_list words it */
} zeldaq_change;

ZELDAQ_API zeldaq_status zeldaq_changes_open(const char* root, zeldaq_changes** changes);
ZELDAQ_API int zeldaq_changes_fd(const zeldaq_changes* changes);
/* Takes up to `capacity` changes without waiting; *count = 0 when none. */
ZELDAQ_API zeldaq_status zeldaq_changes_read(zeldaq_changes* changes, zeldaq_change* out, size_t capacity,
                                             size_t* count);
/* Waits up to timeout_ms (0: do not wait; negative: ZELDAQ_E_BAD_ARGUMENT)
 * for changes, then reads as zeldaq_changes_read. */
ZELDAQ_API zeldaq_status zeldaq_changes_wait(zeldaq_changes* changes, int timeout_ms, zeldaq_change* out,
                                             size_t capacity, size_t* count);
/* Harmless on NULL. */
ZELDAQ_API void zeldaq_changes_close(zeldaq_changes* changes);

/* ---- Opening a device ------------------------------------------------- */

typedef struct zeldaq_device zeldaq_device;

/* Without ZELDAQ_OPEN_CONTROL: device information and properties only. With
 * it: the device's one control handle, which ports, lines, events and
 * firmware need; ZELDAQ_E_IN_USE while another holds it. */
#define ZELDAQ_OPEN_READ 0u
#define ZELDAQ_OPEN_CONTROL 1u

ZELDAQ_API zeldaq_status zeldaq_open(const char* root, uint32_t number, uint32_t flags, zeldaq_device** device);
/* A serial resolves to its configured number first. */
ZELDAQ_API zeldaq_status zeldaq_open_serial(const char* root, const char* serial, uint32_t flags,
                                            zeldaq_device** device);
/* Releases the device object, its handle and the library; ends every watch
 * of the device. Harmless on NULL. */
ZELDAQ_API void zeldaq_close(zeldaq_device* device);

typedef struct zeldaq_info {
  uint32_t number;
  uint32_t product_id;
  char model[16];             /* "MXR-7250" */
  char serial[64];
  char firmware_version[16];  /* "1.0.3.0" */
  char driver_version[32];
  char library_version[32];
  char description[128];
  char location[128];
  uint32_t input_ports;       /* 0 to 4 */
  uint32_t output_ports;      /* 0 to 4 */
  uint32_t control;           /* 1 when opened with the control handle */
} zeldaq_info;

ZELDAQ_API zeldaq_status zeldaq_get_info(zeldaq_device* device, zeldaq_info* info);

/* ---- Ports and lines ---------------------------------------------------
 * Passed to the device object unchanged: a range it wraps or cuts comes back
 * as ZELDAQ_W_RANGE_ADJUSTED with the bytes it read or wrote. Lines are
 * port * 8 + bit. */
ZELDAQ_API zeldaq_status zeldaq_read_inputs(zeldaq_device* device, uint32_t start_port, uint32_t count,
                                            uint8_t* values);
ZELDAQ_API zeldaq_status zeldaq_read_input_line(zeldaq_device* device, uint32_t line, int* level);
ZELDAQ_API zeldaq_status zeldaq_write_outputs(zeldaq_device* device, uint32_t start_port, uint32_t count,
                                              const uint8_t* values);
ZELDAQ_API zeldaq_status zeldaq_write_output_line(zeldaq_device* device, uint32_t line, int level);
/* The outputs as last written. */
ZELDAQ_API zeldaq_status zeldaq_read_outputs(zeldaq_device* device, uint32_t start_port, uint32_t count,
                                             uint8_t* values);
ZELDAQ_API zeldaq_status zeldaq_read_output_line(zeldaq_device* device, uint32_t line, int* level);

/* ---- Properties -------------------------------------------------------
 * The writable ones by name; any other through zeldaq_property. */
ZELDAQ_API zeldaq_status zeldaq_get_inversion(zeldaq_device* device, uint8_t mask[4]);
ZELDAQ_API zeldaq_status zeldaq_set_inversion(zeldaq_device* device, const uint8_t mask[4]);
/* Line triggers, one byte per line (0 none, 1 rising, 2 falling, 3 both). */
ZELDAQ_API zeldaq_status zeldaq_get_triggers(zeldaq_device* device, uint8_t triggers[32]);
ZELDAQ_API zeldaq_status zeldaq_set_triggers(zeldaq_device* device, const uint8_t triggers[32]);
ZELDAQ_API zeldaq_status zeldaq_get_pattern_mask(zeldaq_device* device, uint8_t mask[4]);
ZELDAQ_API zeldaq_status zeldaq_set_pattern_mask(zeldaq_device* device, const uint8_t mask[4]);
/* Operation 4 of the device interface (module 0) or the digital-I/O module
 * (module 1): flags as the device object takes them (bit 0 reads). */
ZELDAQ_API zeldaq_status zeldaq_property(zeldaq_device* device, int module, uint32_t property_id,
                                         uint32_t* count, void* buffer, uint32_t flags);

/* ---- Events -----------------------------------------------------------
 * A watch is a set of input lines (or ports' pattern events) with the edges
 * that wake it.
 *
 * The trigger settings are the device's, and stopping any event stops every
 * started event: the library keeps the union of the lines watched on a
 * device, and when a watch ends it restarts the others' events. Two watches
 * asking different edges of one line are ZELDAQ_E_BAD_ARGUMENT.
 *
 * What an event can tell: the driver's record holds the input ports captured
 * at the event and nothing else, and a latch already set swallows further
 * occurrences. So an event's edge is derived from the captured level;
 * `coalesced` is 1 when occurrences may have been swallowed (the latch was
 * found set twice, or the captured level equals the last known one); its
 * time is the client's wake time, not the module's. */

typedef struct zeldaq_watch zeldaq_watch;

typedef enum zeldaq_edge {
  ZELDAQ_EDGE_RISING = 1,
  ZELDAQ_EDGE_FALLING = 2,
  ZELDAQ_EDGE_BOTH = 3
} zeldaq_edge;

typedef struct zeldaq_event {
  uint32_t line;        /* port * 8 + bit; for a port's pattern event, ZELDAQ_PORT_EVENT + port */
  int edge;             /* ZELDAQ_EDGE_RISING or ZELDAQ_EDGE_FALLING (0 for a pattern event) */
  int coalesced;        /* 1 when earlier occurrences may have been swallowed by the latch */
  uint8_t ports[4];     /* the input ports the driver captured at the event */
  double time;          /* seconds since the epoch, when the library woke for it */
} zeldaq_event;

#define ZELDAQ_PORT_EVENT 0x100u

/* Lines are port * 8 + bit (0 to 31), each of the model's input ports. */
ZELDAQ_API zeldaq_status zeldaq_watch_lines(zeldaq_device* device, const uint32_t* lines, size_t count,
                                            int edge, zeldaq_watch** watch);
/* A port's pattern event, raised when an unmasked line of the port changes
 * (mask: the pattern mask's byte for that port). */
ZELDAQ_API zeldaq_status zeldaq_watch_pattern(zeldaq_device* device, uint32_t port, uint8_t mask,
                                              zeldaq_watch** watch);
/* Readable while an event of the watch is signalled. */
ZELDAQ_API int zeldaq_watch_fd(const zeldaq_watch* watch);
/* Waits up to timeout_ms (0: do not wait; -1: no bound; other negatives:
 * ZELDAQ_E_BAD_ARGUMENT) for events, takes up to `capacity` of them, clears
 * their latches; *count = 0 at the timeout. ZELDAQ_E_DISCONNECTED when the
 * module left during the wait. */
ZELDAQ_API zeldaq_status zeldaq_watch_wait(zeldaq_watch* watch, int timeout_ms, zeldaq_event* events,
                                           size_t capacity, size_t* count);
/* Latches of the watch's events cleared without reading them. */
ZELDAQ_API zeldaq_status zeldaq_watch_clear(zeldaq_watch* watch);
/* Stops the watch (the device's other watches go on). Harmless on NULL. */
ZELDAQ_API void zeldaq_watch_close(zeldaq_watch* watch);

/* ---- Firmware ---------------------------------------------------------- */

/* Called on the downloading thread: `done` of `total` blocks, in `phase`
 * ("erase": sectors erased, total 0 as it is not known ahead; "write"; then
 * "verify" 0 of 1 before the module's confirmation, 1 of 1 after it); a
 * non-zero answer asks to cancel, which is honoured until the first erase
 * (the first call, "erase" 0 of 0, before anything is sent) and never while
 * the flash is written. */
typedef int (*zeldaq_progress_fn)(void* context, const char* phase, uint32_t done, uint32_t total);

#define ZELDAQ_FIRMWARE_ALLOW_NOT_NEWER 1u

/* Checks the file against the device (model, not newer) and downloads it;
 * the device's other calls wait until the download ends. */
ZELDAQ_API zeldaq_status zeldaq_download_firmware(zeldaq_device* device, const char* path, uint32_t flags,
                                                  zeldaq_progress_fn progress, void* context);

#ifdef __cplusplus
}
#endif

#endif /* ZELDAQ_ZELDAQ_H */
