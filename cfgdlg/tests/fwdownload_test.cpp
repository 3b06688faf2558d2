// The download core: the file check and the records and pacing of a transfer.
#include <gtest/gtest.h>

#include <filesystem>

#include "fwdownload/fwdownload.h"
#include "recording_device.h"
#include "test_support.h"

namespace cfgdlg_test {
namespace {

using namespace std::chrono_literals;
using fwdownload::FileVerdict;
using fwdownload::Outcome;

// Runs the download core on files made on disk and a recording device object, and checks the
// verdicts of the file check, the records a transfer sends and the time between them.
// FirmwareFiles makes the files, RecordingDevice keeps the records with their times, and
// CountingProgress keeps the callbacks, so a test can compare the result, the records and the
// progress of one transfer. Tests that do not look at timing pass the zero pacing declared here.
// expect_frame holds the layout the tests share: erase records, then program records, then one
// finish record.
constexpr fwdownload::Pacing NO_PAUSES{0ms, 0ms, 0ms, 0ms};

// The two counts that start at -1 let a test tell a callback that never came from one that came
// with zero: a header-only image leaves blocks at 0, an unreadable file leaves it at -1.
struct CountingProgress final : fwdownload::Progress {
  int blocks = -1;
  std::vector<std::uint32_t> erased;
  int done = 0;
  int finishing_after = -1;  // blocks done when the finish was announced
  void started(int n) override { blocks = n; }
  void erasing(std::uint32_t address) override { erased.push_back(address); }
  // Counts blocks tried, not blocks that succeeded: three refused program records still give 3.
  void block_done() override { ++done; }
  // Copies the count at the moment of the call. A plain flag would show that the finish was
  // announced, but not that it came after the last block.
  void finishing() override { finishing_after = done; }
};

// TEST_F bodies derive from this class, so the protected base lets them use file() and dir
// directly. GoogleTest builds a new fixture for each test.
class Core : public ::testing::Test, protected FirmwareFiles {};

TEST_F(Core, DeviceFirmwareComesFromTheBlock) {
  SharedDeviceBlock block = device_block("MXR-7250", 0x01020304);
  // Copies the nine characters without the literal's terminator, so the reader must stop at the
  // field's length and not at a NUL.
  std::memcpy(block.model_name_a, "MXR-72501", 9);  // no NUL inside the field
  const auto device = fwdownload::device_firmware(block);
  EXPECT_EQ(device.model, "MXR-72501");
  EXPECT_EQ(device.version, 0x01020304u);
  EXPECT_EQ(fwdownload::version_text(0x01020304), "1.2.3.4");
  // The highest byte is printed first and each byte as a decimal number: 0xFF, 0x00, 0x10, 0x0A
  // become 255, 0, 16, 10.
  EXPECT_EQ(fwdownload::version_text(0xFF00100A), "255.0.16.10");
}

TEST_F(Core, FileCheckVerdicts) {
  struct Case {
    const char* what;
    FirmwareFileSpec spec;
    FileVerdict verdict;
  };
  const Case cases[] = {
      {"63 bytes", {.payload_size = 0, .total_size = 63}, FileVerdict::TooShort},
      {"empty", {.payload_size = 0, .total_size = 0}, FileVerdict::TooShort},
      {"wrong magic", {.magic = 0x5555AAAB}, FileVerdict::NotFirmware},
      {"magic byte-swapped", {.magic = 0xAAAA5555}, FileVerdict::NotFirmware},
      {"model differs in case", {.model = "mxr-7250"}, FileVerdict::OtherModel},
      {"model longer", {.model = "MXR-7250X"}, FileVerdict::OtherModel},
      // A byte above '9' orders within its place as the digits do.
      {"letter in a place", {.version = "2.x.0.0"}, FileVerdict::Newer},
      {"colon above 9 in the last place", {.version = "1.2.3.:"}, FileVerdict::Newer},
      {"letter below the device in the third place", {.version = "1.2.2.A"}, FileVerdict::NotNewer},
      // A byte below '0' cannot be compared: asked about, never refused.
      {"two-digit part", {.version = "10.0.0.0"}, FileVerdict::NotNewer},
      {"short version", {.version = "9.9"}, FileVerdict::NotNewer},
      {"no version", {.version = ""}, FileVerdict::NotNewer},
      {"same version", {.version = "1.2.3.4"}, FileVerdict::NotNewer},
      {"older", {.version = "1.2.3.3"}, FileVerdict::NotNewer},
      {"newer in the last part", {.version = "1.2.3.5"}, FileVerdict::Newer},
      {"newer in the first part", {.version = "2.0.0.0"}, FileVerdict::Newer},
      {"exactly a header", {.payload_size = 0}, FileVerdict::Newer},
  };
  const fwdownload::DeviceFirmware device{"MXR-7250", 0x01020304};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fwdownload::check_file(file(c.spec), device).verdict, c.verdict);
  }
}

TEST_F(Core, VersionsThatCannotBeComparedAreSaidSo) {
  const fwdownload::DeviceFirmware device{"MXR-7250", 0x01020304};
  // The space in " .1.1.1" is 0x20, below '0' at 0x30. The text still comes back unchanged,
  // although it cannot be compared.
  for (const char* version : {"10.0.0.0", "9.9", " .1.1.1", "1.2.3"}) {
    SCOPED_TRACE(version);
    const auto check = fwdownload::check_file(file({.version = version}), device);
    EXPECT_FALSE(check.comparable);
    EXPECT_EQ(check.version_text, version);
  }
  const auto letters = fwdownload::check_file(file({.version = "2.x.0.0"}), device);
  EXPECT_TRUE(letters.comparable);
  // Each place becomes one byte, the character less '0': '2' gives 0x02, 'x' gives 0x78 - 0x30 =
  // 0x48, and the two zeros fill the rest.
  EXPECT_EQ(letters.version, 0x02480000u);
}

// The image's blocks must end within the flash, which ends where the user
// data block begins (0x200000); the bound holds above the boot area (from
// 0x10000) and from the bottom (files of 2 MiB and more) alike.
TEST_F(Core, ImagesMustEndWithinTheFlash) {
  struct Case {
    std::size_t payload;
    bool fits;
    std::uint32_t base;
  };
  // From 0x10000 a payload of 0x1F0000 ends exactly at 0x200000, and one byte more is too much.
  // The header takes 64 bytes, so a payload of 0x200000 - 65 makes a file one byte short of 2 MiB:
  // it still starts at 0x10000 and overruns. One more payload byte moves the start to 0, where it
  // fits.
  const Case cases[] = {
      {0x1F0000, true, 0x10000},      {0x1F0001, false, 0x10000}, {0x200000 - 65, false, 0x10000},
      {0x200000 - 64, true, 0},       {0x200000, true, 0},        {0x200001, false, 0},
  };
  const fwdownload::DeviceFirmware device{"MXR-7250", 0x01020304};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const std::string path = file({.payload_size = c.payload});
    EXPECT_EQ(fwdownload::check_file(path, device).verdict, c.fits ? FileVerdict::Newer : FileVerdict::TooLarge);
    RecordingDevice sent;
    CountingProgress progress;
    // download() is given the path and not the verdict, so it has to apply the bound itself.
    EXPECT_EQ(fwdownload::download(sent, path, progress, NO_PAUSES), c.fits ? Outcome::Finished : Outcome::Unreadable);
    if (!c.fits) {
      EXPECT_TRUE(sent.records().empty());
      // started() was not called either: the refusal comes before the first erase, while the flash
      // is still untouched.
      EXPECT_EQ(progress.blocks, -1);
      continue;
    }
    const auto records = sent.records();
    // Guards the index size() - 2 below, the last record before the finish.
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records.front().record.address, c.base);
    EXPECT_LE(records[records.size() - 2].record.address + 256, 0x200000u);
  }
}

TEST_F(Core, AHugeFileIsRefusedWithoutBeingRead) {
  // The header stays good when the file grows, so the size alone can cause the refusal.
  const std::string path = file({.payload_size = 0});
  std::filesystem::resize_file(path, std::uintmax_t{1} << 30);  // sparse: costs nothing to make
  EXPECT_EQ(fwdownload::check_file(path, {"MXR-7250", 0}).verdict, FileVerdict::TooLarge);
  RecordingDevice device;
  CountingProgress progress;
  EXPECT_EQ(fwdownload::download(device, path, progress, NO_PAUSES), Outcome::Unreadable);
  EXPECT_TRUE(device.records().empty());
}

TEST_F(Core, FileCheckReportsModelAndVersionText) {
  const fwdownload::DeviceFirmware device{"MXR-7250", 0x01020304};
  // The model is reported for a refused file too; the page puts it into its message.
  auto other = fwdownload::check_file(file({.model = "MXR-7210"}), device);
  EXPECT_EQ(other.model, "MXR-7210");
  auto newer = fwdownload::check_file(file({.version = "3.1.4.1"}), device);
  EXPECT_EQ(newer.version_text, "3.1.4.1");
  EXPECT_EQ(newer.version, 0x03010401u);
}

TEST_F(Core, UnreadableFilesAreNoFirmware) {
  const fwdownload::DeviceFirmware device{"MXR-7250", 0};
  EXPECT_EQ(fwdownload::check_file(dir.path() + "/missing.bin", device).verdict, FileVerdict::Unreadable);
  EXPECT_EQ(fwdownload::check_file(dir.path(), device).verdict, FileVerdict::Unreadable);
  EXPECT_EQ(fwdownload::check_file("", device).verdict, FileVerdict::Unreadable);
  // Opens without error and never reaches an end, so a check that read up to the end of the file
  // would not return.
  EXPECT_EQ(fwdownload::check_file("/dev/zero", device).verdict, FileVerdict::Unreadable);
}

// The last erase address is 0x90000 whatever the size of the image. That gives 9 erases from
// 0x10000 and 10 from 0, which is why tests find the first program record at index 9 or 10.
std::vector<std::uint32_t> erase_addresses(std::uint32_t from) {
  std::vector<std::uint32_t> addresses;
  for (std::uint32_t a = from; a <= 0x90000; a += 0x10000) addresses.push_back(a);
  return addresses;
}

// Erase records, then `programs` program records, then the finish record.
void expect_frame(const std::vector<SentRecord>& sent, std::uint32_t base, std::size_t programs, std::uint32_t block) {
  const auto erases = erase_addresses(base);
  // Protects the indexing below. ASSERT leaves this function and not the test that called it.
  ASSERT_EQ(sent.size(), erases.size() + programs + 1);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].length, 272u);
    // The erase and finish records carry the image's block size too: 256, the length of a single
    // short block, or 0 without payload.
    EXPECT_EQ(sent[i].record.length, block);
    EXPECT_EQ(sent[i].record.unused, 0u);
  }
  for (std::size_t i = 0; i < erases.size(); ++i) {
    EXPECT_EQ(sent[i].record.command, 3u);
    EXPECT_EQ(sent[i].record.address, erases[i]);
  }
  for (std::size_t i = 0; i < programs; ++i) {
    const FwTransferRecord& r = sent[erases.size() + i].record;
    EXPECT_EQ(r.command, 2u);
    EXPECT_EQ(r.address, base + i * block);
  }
  EXPECT_EQ(sent.back().record.command, 1u);
  EXPECT_EQ(sent.back().record.address, 0x10200u);
}

TEST_F(Core, HeaderOnlyImageErasesAndFinishes) {
  RecordingDevice device;
  CountingProgress progress;
  EXPECT_EQ(fwdownload::download(device, file({.payload_size = 0}), progress, NO_PAUSES), Outcome::Finished);
  // Nine erases and the finish, ten records in all, with a block size of 0.
  expect_frame(device.records(), 0x10000, 0, 0);
  EXPECT_EQ(progress.blocks, 0);
  EXPECT_EQ(progress.erased, erase_addresses(0x10000));
  EXPECT_EQ(progress.done, 0);
}

TEST_F(Core, ImageOf300BytesIsTwoBlocks) {
  RecordingDevice device;
  CountingProgress progress;
  EXPECT_EQ(fwdownload::download(device, file({.payload_size = 300}), progress, NO_PAUSES), Outcome::Finished);
  const auto sent = device.records();
  expect_frame(sent, 0x10000, 2, 256);
  EXPECT_EQ(progress.blocks, 2);
  EXPECT_EQ(progress.done, 2);
  const FwTransferRecord& first = sent[9].record;
  const FwTransferRecord& second = sent[10].record;
  for (std::size_t i = 0; i < 256; ++i) EXPECT_EQ(first.data[i], payload_byte(i)) << i;
  // The second block holds the remaining 300 - 256 = 44 bytes.
  for (std::size_t i = 0; i < 44; ++i) EXPECT_EQ(second.data[i], payload_byte(256 + i)) << i;
  for (std::size_t i = 44; i < 256; ++i) EXPECT_EQ(second.data[i], 0xFF) << "erased-flash filler at " << i;
}

TEST_F(Core, ImageOfOneShortBlockUsesItsLengthAsBlockSize) {
  RecordingDevice device;
  CountingProgress progress;
  EXPECT_EQ(fwdownload::download(device, file({.payload_size = 100}), progress, NO_PAUSES), Outcome::Finished);
  // The block size drops to 100, while the record sent keeps its 272 bytes, as expect_frame
  // checks.
  expect_frame(device.records(), 0x10000, 1, 100);
  EXPECT_EQ(progress.blocks, 1);
}

TEST_F(Core, FileOfTwoMebibytesFillsTheFlashFromZero) {
  RecordingDevice device;
  CountingProgress progress;
  // With the 64-byte header the file is exactly 2 MiB, the smallest size that starts at 0.
  const std::size_t payload = 0x200000 - 64;
  EXPECT_EQ(fwdownload::download(device, file({.payload_size = payload}), progress, NO_PAUSES), Outcome::Finished);
  const auto sent = device.records();
  expect_frame(sent, 0, 8192, 256);
  EXPECT_EQ(progress.blocks, 8192);
  EXPECT_EQ(progress.done, 8192);
  const FwTransferRecord& last = sent[10 + 8191].record;
  EXPECT_EQ(last.address, 8191u * 256);
  // The last block has 256 - 64 = 192 payload bytes, so index 191 is the last of them and 192 is
  // the first filler.
  EXPECT_EQ(last.data[191], payload_byte(payload - 1));
  EXPECT_EQ(last.data[192], 0xFF);
}

TEST_F(Core, FileBelowTwoMebibytesStartsAboveTheBootArea) {
  RecordingDevice device;
  CountingProgress progress;
  EXPECT_EQ(fwdownload::download(device, file({.payload_size = 0x1F0000}), progress, NO_PAUSES), Outcome::Finished);
  EXPECT_EQ(device.records().front().record.address, 0x10000u);
  // 0x1F0000 / 256 = 7936 blocks, between nine erases and one finish.
  EXPECT_EQ(device.records().size(), 9u + 7936 + 1);
}

TEST_F(Core, FailedBlocksAreNotRepeatedAndOnlyTheFinishDecides) {
  RecordingDevice device;
  // Refuses the erases and the program records and accepts the finish alone.
  device.answer = [](const FwTransferRecord& r, std::size_t) { return r.command == 1 ? 0u : 0xE0000023u; };
  CountingProgress progress;
  EXPECT_EQ(fwdownload::download(device, file({.payload_size = 600}), progress, NO_PAUSES), Outcome::Finished);
  expect_frame(device.records(), 0x10000, 3, 256);
  EXPECT_EQ(progress.done, 3);

  RecordingDevice refusing;
  refusing.answer = [](const FwTransferRecord& r, std::size_t) { return r.command == 1 ? 0xC0000010u : 0u; };
  // progress is used again and would count on from 3, so it is not checked after this run.
  EXPECT_EQ(fwdownload::download(refusing, file({.payload_size = 600}), progress, NO_PAUSES), Outcome::FinishFailed);
  EXPECT_EQ(refusing.records().size(), 9u + 3 + 1);
}

TEST_F(Core, UnreadableFileSendsNothing) {
  RecordingDevice device;
  CountingProgress progress;
  EXPECT_EQ(fwdownload::download(device, dir.path() + "/missing.bin", progress, NO_PAUSES), Outcome::Unreadable);
  EXPECT_EQ(fwdownload::download(device, dir.path(), progress, NO_PAUSES), Outcome::Unreadable);
  EXPECT_TRUE(device.records().empty());
  EXPECT_EQ(progress.blocks, -1);
  EXPECT_EQ(progress.finishing_after, -1);  // nothing to finish
}

TEST_F(Core, TheFinishIsAnnouncedAfterTheLastBlock) {
  RecordingDevice device;
  CountingProgress progress;
  EXPECT_EQ(fwdownload::download(device, file({.payload_size = 600}), progress, NO_PAUSES), Outcome::Finished);
  EXPECT_EQ(progress.finishing_after, 3);
}

// The time between record i - 1 and record i, so i must be at least 1. The cast cuts fractions
// off, so 299.9 ms counts as 299 and cannot pass a bound of 300.
std::chrono::milliseconds gap(const std::vector<SentRecord>& sent, std::size_t i) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(sent[i].when - sent[i - 1].when);
}

TEST_F(Core, FailedBlockWaitsTheExtraPause) {
  RecordingDevice device;
  // With the other three pauses at zero, a gap of 300 ms can come only from the extra pause after
  // a refused block.
  device.answer = [](const FwTransferRecord& r, std::size_t) { return r.command == 2 ? 0xE0000023u : 0u; };
  CountingProgress progress;
  const fwdownload::Pacing pacing{0ms, 0ms, 300ms, 0ms};
  fwdownload::download(device, file({.payload_size = 512}), progress, pacing);
  const auto sent = device.records();
  ASSERT_EQ(sent.size(), 12u);
  EXPECT_GE(gap(sent, 10), 300ms);
  // Record 11 is the finish, so the last block's failure is waited for as well.
  EXPECT_GE(gap(sent, 11), 300ms);
}

// The pauses the products use (the page and the command line pass no pacing
// of their own), pinned from both sides as numbers: a run can only show that
// they are not shorter.
TEST_F(Core, ProductPausesAreTheModulesOwn) {
  const fwdownload::Pacing product;
  EXPECT_EQ(product.erase, 500ms);
  EXPECT_EQ(product.block, 20ms);
  EXPECT_EQ(product.failed_block_extra, 20ms);
  EXPECT_EQ(product.before_finish, 2000ms);
}

// The one run at the product's own pacing: only lower bounds, which no slow
// machine or sanitizer can break.
TEST_F(Core, ProductPacing) {
  RecordingDevice device;
  CountingProgress progress;
  // Leaves out the pacing argument, as the products do. The pauses add up to at least 9 * 500 + 20
  // + 2020 = 6540 ms.
  ASSERT_EQ(fwdownload::download(device, file({.payload_size = 300}), progress), Outcome::Finished);
  const auto sent = device.records();
  ASSERT_EQ(sent.size(), 12u);
  for (std::size_t i = 1; i < 9; ++i) EXPECT_GE(gap(sent, i), 500ms) << "after erase " << i - 1;
  EXPECT_GE(gap(sent, 9), 500ms) << "after the last erase";
  EXPECT_GE(gap(sent, 10), 20ms) << "after the first block";
  EXPECT_GE(gap(sent, 11), 2020ms) << "after the last block and before the finish";
}

}  // namespace
}  // namespace cfgdlg_test
