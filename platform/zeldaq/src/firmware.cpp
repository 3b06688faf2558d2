// zeldaq firmware: the firmware page's check and transfer from the command
// line, with a progress bar on a terminal and plain lines otherwise.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "commands.h"
#include "framework.h"
#include "fwdownload/fwdownload.h"

namespace {

constexpr int BAR_WIDTH = 40;

// Redraws one line on a terminal; elsewhere one line per erase and per tenth of the blocks.
class ConsoleProgress : public fwdownload::Progress {
 public:
  explicit ConsoleProgress(bool terminal) : terminal_(terminal) {}
  ~ConsoleProgress() = default;

  void started(int blocks) override {
    blocks_ = blocks;
    std::printf("%d blocks of 256 bytes to program\n", blocks);
    std::fflush(stdout);
  }
  void erasing(std::uint32_t address) override {
    if (terminal_) {
      std::printf("\rerasing sector 0x%05X%*s", address, BAR_WIDTH, "");
    } else {
      std::printf("erasing sector 0x%05X\n", address);
    }
    std::fflush(stdout);
  }
  void block_done() override {
    ++done_;
    if (terminal_) {
      const int filled = blocks_ > 0 ? BAR_WIDTH * done_ / blocks_ : BAR_WIDTH;
      std::printf("\rprogramming [%s%s] %d/%d", std::string(filled, '#').c_str(),
                  std::string(BAR_WIDTH - filled, ' ').c_str(), done_, blocks_);
    } else if (10 * done_ / blocks_ != 10 * (done_ - 1) / blocks_ || done_ == blocks_) {
      std::printf("programmed %d of %d blocks\n", done_, blocks_);
    }
    std::fflush(stdout);
  }
  void finishing() override {
    std::printf(terminal_ ? "\nfinishing\n" : "finishing\n");
    std::fflush(stdout);
  }

 private:
  const bool terminal_;
  int blocks_ = 0;
  int done_ = 0;
};

// The operator's yes to a file that is not newer, or whose version cannot be
// compared; false when not given.
bool confirmed(bool yes, const fwdownload::FileCheck& check, const std::string& device_version, std::string& why) {
  if (yes) return true;
  why = "the file's firmware " + check.version_text +
        (check.comparable ? " is not newer than" : " cannot be compared with") + " the device's " + device_version;
  if (!isatty(STDIN_FILENO) || !isatty(STDERR_FILENO)) {
    why += "; --yes downloads it anyway";
    return false;
  }
  std::fprintf(stderr, "%s. Continue? [y/N] ", why.c_str());
  char answer[16] = {};
  return std::fgets(answer, sizeof answer, stdin) != nullptr && (answer[0] == 'y' || answer[0] == 'Y');
}

// False with the reason when the file must not be downloaded into the device.
bool checked(const std::string& path, const fwdownload::DeviceFirmware& device, bool yes, std::string& why) {
  const fwdownload::FileCheck check = fwdownload::check_file(path, device);
  switch (check.verdict) {
    case fwdownload::FileVerdict::Newer: return true;
    case fwdownload::FileVerdict::NotNewer:
      return confirmed(yes, check, fwdownload::version_text(device.version), why);
    case fwdownload::FileVerdict::Unreadable: why = path + ": not a file that can be read"; break;
    case fwdownload::FileVerdict::TooShort: why = path + ": not a valid firmware for the device (no whole header)"; break;
    case fwdownload::FileVerdict::NotFirmware: why = path + ": not a valid firmware file"; break;
    case fwdownload::FileVerdict::TooLarge:
      why = path + ": not a valid firmware file (its image reaches past the module's flash)";
      break;
    case fwdownload::FileVerdict::OtherModel:
      why = path + ": firmware for " + check.model + ", not for the device's " + device.model;
      break;
  }
  return false;
}

}  // namespace

int run_firmware(const cli::Invocation& inv) {
  std::uint32_t number = 0;
  if (int rc = inv.device_number(number); rc != cli::EXIT_OK) return rc;
  std::vector<std::string> args(inv.args.begin() + 1, inv.args.end());
  const bool yes = std::erase(args, "--yes") > 0;
  if (args.size() != 1) return inv.usage_error("expected one firmware file");
  std::string why;
  const auto opened = FrameworkDevice::open(number, ACCESS_CONTROL, why);
  if (!opened) return inv.fail(why);
  const fwdownload::DeviceFirmware device = fwdownload::device_firmware(opened->block());
  if (!checked(args[0], device, yes, why)) return inv.fail(why);
  std::printf("device %u (%s, firmware %s): downloading %s\n", number, device.model.c_str(),
              fwdownload::version_text(device.version).c_str(), args[0].c_str());
  // Flash left half written is worse than a late stop: the transfer runs to its end.
  signal(SIGINT, SIG_IGN);
  ConsoleProgress progress(isatty(STDOUT_FILENO));
  const fwdownload::Outcome outcome = fwdownload::download(opened->device(), args[0], progress);
  switch (outcome) {
    case fwdownload::Outcome::Finished: break;
    case fwdownload::Outcome::Unreadable: return inv.fail(args[0] + ": cannot be read; nothing was sent");
    case fwdownload::Outcome::FinishFailed: return inv.fail("the module did not confirm the new image");
  }
  std::printf("done: the module confirmed the new image\n");
  return cli::EXIT_OK;
}
