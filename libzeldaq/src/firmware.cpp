/*
 * Checks a firmware file against the open device, then runs the download core and relays its
 * progress to a C callback. download_firmware turns the file verdict into a status first, so a
 * refused file ends the call before the callback hears anything. CallerProgress translates the
 * core's notices into phase, done and total. A non-zero answer to the first notice becomes a
 * Cancelled exception, which unwinds out of the core and is caught here.
 */
#include "firmware.h"

#include "fwdownload/fwdownload.h"

namespace {

// Thrown from the core's start notice, which comes before any record is
// sent: the transfer ends there with nothing sent.
struct Cancelled {};

// The caller's progress function in the phases of the header; its answer
// counts only before the first erase.
class CallerProgress : public fwdownload::Progress {
 public:
  CallerProgress(zeldaq_progress_fn progress, void* context) : progress_(progress), context_(context) {}
  ~CallerProgress() = default;

  void started(int blocks) override {
    blocks_ = static_cast<std::uint32_t>(blocks);
    if (tell("erase", 0, 0) != 0) throw Cancelled{};
  }
  // Erase calls carry a total of 0: erase 1/0, erase 2/0 and so on. The answer is dropped, so a
  // cancel asked for from here on has no effect.
  void erasing(std::uint32_t) override { tell("erase", ++erased_, 0); }
  void block_done() override { tell("write", ++written_, blocks_); }
  void finishing() override { tell("verify", 0, 1); }
  void finished() { tell("verify", 1, 1); }

 private:
  // Without a progress function the answer is 0, which started() takes as consent.
  int tell(const char* phase, std::uint32_t done, std::uint32_t total) {
    return progress_ ? progress_(context_, phase, done, total) : 0;
  }
  zeldaq_progress_fn progress_;
  void* context_;
  std::uint32_t blocks_ = 0;
  std::uint32_t erased_ = 0;
  std::uint32_t written_ = 0;
};

zeldaq_status verdict_status(fwdownload::FileVerdict verdict, bool allow_not_newer) {
  switch (verdict) {
    case fwdownload::FileVerdict::Newer: return ZELDAQ_OK;
    case fwdownload::FileVerdict::NotNewer: return allow_not_newer ? ZELDAQ_OK : ZELDAQ_E_NOT_NEWER;
    case fwdownload::FileVerdict::Unreadable: return ZELDAQ_E_BAD_ARGUMENT;
    case fwdownload::FileVerdict::TooShort:
    case fwdownload::FileVerdict::NotFirmware:
    case fwdownload::FileVerdict::TooLarge:
    case fwdownload::FileVerdict::OtherModel: break;
  }
  return ZELDAQ_E_WRONG_MODEL;
}

}  // namespace

zeldaq_status download_firmware(FrameworkDevice& device, const char* path, bool allow_not_newer,
                                zeldaq_progress_fn progress, void* context) {
  const fwdownload::FileCheck check = fwdownload::check_file(path, fwdownload::device_firmware(device.block()));
  if (const zeldaq_status status = verdict_status(check.verdict, allow_not_newer); status != ZELDAQ_OK) return status;
  CallerProgress told(progress, context);
  fwdownload::Outcome outcome;
  try {
    outcome = fwdownload::download(device.device(), path, told);
  } catch (const Cancelled&) {
    return ZELDAQ_E_CANCELLED;
  }
  switch (outcome) {
    // verify 1/1 is told here and not by the core, so a caller sees it only once the whole
    // download has succeeded.
    case fwdownload::Outcome::Finished: told.finished(); return ZELDAQ_OK;
    case fwdownload::Outcome::Unreadable: return ZELDAQ_E_BAD_ARGUMENT;
    case fwdownload::Outcome::FinishFailed: break;
  }
  // The code that zeldaq_strerror words as "the transfer failed"; it has no named constant here.
  return static_cast<zeldaq_status>(0xE0000023u);
}
