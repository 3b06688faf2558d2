// The continuous reader: one system thread per started pipe keeps a read
// pending and runs the driver's completion at DISPATCH_LEVEL for each packet.
#include <chrono>

#include "internal.h"

namespace {
std::atomic<long> g_running_readers{0};
}  // namespace

long running_readers() { return g_running_readers.load(); }

class ContinuousReader {
 public:
  ContinuousReader(WDFUSBPIPE__* pipe, const WDF_USB_CONTINUOUS_READER_CONFIG& config) : pipe_(pipe), config_(config) {}
  ~ContinuousReader() { stop(); }

  NTSTATUS start() {
    std::lock_guard<std::mutex> guard(control_);
    if (thread_.joinable()) return STATUS_SUCCESS;
    {
      std::lock_guard<std::mutex> state(state_mutex_);
      running_ = true;
      exited_ = false;
    }
    ++g_running_readers;
    thread_ = std::thread([this] { run(); });
    return STATUS_SUCCESS;
  }

  // Returns once no read is pending and no completion is running, except when
  // called from the completion itself, which cannot wait for itself.
  void stop() {
    std::lock_guard<std::mutex> guard(control_);
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> state(state_mutex_);
      running_ = false;
    }
    // On the reader's own thread a join would wait for itself. The thread is detached instead, and
    // its loop ends once the current read_once() returns.
    if (std::this_thread::get_id() == thread_.get_id()) {
      thread_.detach();
      return;
    }
    std::unique_lock<std::mutex> state(state_mutex_);
    // One abort may not be enough: it can land after the running() check but before the transfer
    // is pending, and then cancel nothing. It is repeated about every 10 ms, so stopping need not
    // wait out the 1000 ms read timeout. The lock is dropped around the abort so that the thread
    // can get on and report its exit.
    while (!exited_) {
      state.unlock();
      backend().abort_endpoint(pipe_->endpoint.address);
      state.lock();
      exited_cv_.wait_for(state, std::chrono::milliseconds(10), [this] { return exited_; });
    }
    state.unlock();
    thread_.join();
  }

 private:
  UsbBackend& backend() { return *pipe_->usb_device->backend; }

  bool running() {
    std::lock_guard<std::mutex> state(state_mutex_);
    return running_;
  }

  void run() {
    ProcessContext context(system_process());
    while (running()) read_once();
    --g_running_readers;
    std::lock_guard<std::mutex> state(state_mutex_);
    exited_ = true;
    exited_cv_.notify_all();
  }

  void read_once() {
    // With a header of 8, a transfer of 64 and a trailer of 4, 76 bytes are allocated and the
    // packet lands at byte 8. The count passed to the completion covers the packet alone, not the
    // header.
    const std::size_t total = config_.HeaderLength + config_.TransferLength + config_.TrailerLength;
    auto* memory = new WDFMEMORY__;
    memory->buffer = std::calloc(1, total);
    memory->size = total;
    // Without a parent in the attributes the memory belongs to this one read. It is deleted at the
    // end of read_once(), so the completion must not keep the handle or the buffer.
    wdf_init_object(memory, config_.BufferAttributes, nullptr);
    auto* data = static_cast<std::uint8_t*>(memory->buffer) + config_.HeaderLength;
    std::size_t transferred = 0;
    USBD_STATUS usbd = backend().transfer(pipe_->endpoint.address, {data, config_.TransferLength}, transferred,
                                          std::chrono::milliseconds(1000));
    // The second running() check drops a packet that arrives after stop() has cleared the flag.
    if (USBD_SUCCESS(usbd) && running()) {
      IrqlScope dispatch(DISPATCH_LEVEL);
      config_.EvtUsbTargetPipeReadComplete(reinterpret_cast<WDFUSBPIPE>(static_cast<WdfObjectBase*>(pipe_)),
                                           reinterpret_cast<WDFMEMORY>(static_cast<WdfObjectBase*>(memory)),
                                           transferred, config_.EvtUsbTargetPipeReadCompleteContext);
    } else if (!USBD_SUCCESS(usbd) && usbd != USBD_STATUS_TIMEOUT && usbd != USBD_STATUS_CANCELED) {
      // Timeouts and cancels do not get here: an idle endpoint simply leads to the next read, and
      // a cancel to the next look at running_.
      recover(usbd);
    }
    WdfObjectDelete(memory);
  }

  // Without a readers-failed callback the framework resets the pipe and reads on.
  void recover(USBD_STATUS usbd) {
    // A callback that returns false ends the reader; one that returns true gets the same pause and
    // reset as having no callback.
    if (config_.EvtUsbTargetPipeReadersFailed &&
        !config_.EvtUsbTargetPipeReadersFailed(reinterpret_cast<WDFUSBPIPE>(static_cast<WdfObjectBase*>(pipe_)),
                                               STATUS_UNSUCCESSFUL, usbd)) {
      std::lock_guard<std::mutex> state(state_mutex_);
      running_ = false;
      return;
    }
    // The pause keeps an endpoint that fails at once from turning the read loop into a busy loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (backend().connected()) backend().reset_endpoint(pipe_->endpoint.address);
  }

  WDFUSBPIPE__* pipe_;
  // A copy, so the caller's struct may go away after configuration; what its pointers refer to
  // must still outlive the reader.
  WDF_USB_CONTINUOUS_READER_CONFIG config_;
  std::mutex control_;
  std::mutex state_mutex_;
  std::condition_variable exited_cv_;
  bool running_ = false;
  bool exited_ = true;
  std::thread thread_;
};

WDFUSBPIPE__::WDFUSBPIPE__() = default;
WDFUSBPIPE__::~WDFUSBPIPE__() = default;

NTSTATUS WDFUSBPIPE__::start() { return reader ? reader->start() : STATUS_SUCCESS; }

void WDFUSBPIPE__::stop(WDF_IO_TARGET_SENT_IO_ACTION action) {
  if (reader) reader->stop();
  // The reader has already cancelled its own read, so this abort is for other transfers on the
  // endpoint. With another action those are left to finish.
  if (action == WdfIoTargetCancelSentIo) usb_device->backend->abort_endpoint(endpoint.address);
}

void WDF_USB_CONTINUOUS_READER_CONFIG_INIT(WDF_USB_CONTINUOUS_READER_CONFIG* config,
                                          PFN_WDF_USB_READER_COMPLETION_ROUTINE completion, void* context,
                                          std::size_t transfer_length) {
  *config = {};
  config->Size = sizeof(*config);
  config->EvtUsbTargetPipeReadComplete = completion;
  config->EvtUsbTargetPipeReadCompleteContext = context;
  config->TransferLength = transfer_length;
  config->NumPendingReads = 0;
}

NTSTATUS WdfUsbTargetPipeConfigContinuousReader(WDFUSBPIPE pipe, WDF_USB_CONTINUOUS_READER_CONFIG* config) {
  auto* p = as<WDFUSBPIPE__>(pipe);
  if (!config || !config->EvtUsbTargetPipeReadComplete || config->TransferLength == 0) return STATUS_INVALID_PARAMETER;
  if (p->reader) return STATUS_INVALID_DEVICE_STATE;  // one reader per pipe
  // The top bit of an endpoint address marks the IN direction: 0x81 is accepted, 0x02 is refused.
  if (!(p->endpoint.address & 0x80)) return STATUS_INVALID_DEVICE_REQUEST;
  // This only prepares the reader; reading begins when the pipe's start() runs.
  p->reader = std::make_unique<ContinuousReader>(p, *config);
  return STATUS_SUCCESS;
}
