/*
 * Plays the host's part in firmware downloads and user block access, then checks what the flash
 * holds and which firmware runs. Downloader sends erase, program and finish packets, in that order
 * for a good image, and keeps the byte sum they carry; the finish reply tells whether the module
 * confirms the image. A confirmed image takes effect only at a cold reset, so tests replug the
 * module before they expect new firmware to run. The user block uses the same bulk pipes but stays
 * out of the download's sum.
 */
#include <cstring>
#include <functional>

#include "common/records.h"
#include "support.h"

namespace sim::test {
namespace {

// The host side of a download, keeping the running byte sum as the driver does.
struct Downloader {
  SimModule& m;
  // Covers the pages since the last erase. Pages must therefore follow the last erase of a
  // download, as another erase would start the sum at 0 again.
  std::uint32_t sum = 0;

  void erase(std::uint32_t address) {
    sum = 0;
    ASSERT_EQ(send(m, EP_BULK_OUT, bulk(3, address, 256, sum)), USBD_STATUS_SUCCESS);
  }
  // The packet carries the sum with its own page included. sum_error alters only this packet, so
  // later ones carry the right sum again.
  void program(std::uint32_t address, const Bytes& page, std::uint32_t sum_error = 0) {
    for (auto b : page) sum += b;
    ASSERT_EQ(send(m, EP_BULK_OUT, bulk(2, address, 256, sum + sum_error, page)), USBD_STATUS_SUCCESS);
  }
  // Bit 7 of the reply's byte 0, or a test failure when no reply comes.
  bool finish(std::uint32_t address = FINISH_ADDRESS) {
    EXPECT_EQ(send(m, EP_BULK_OUT, bulk(1, address, 256, sum)), USBD_STATUS_SUCCESS);
    const auto reply = receive(m, EP_BULK_IN);
    EXPECT_EQ(reply.status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(reply.data.size(), BULK_PACKET_SIZE);
    return reply.status == USBD_STATUS_SUCCESS && (reply.data[0] & 0x80) != 0;
  }
  // A page the host counted in its sum that never reached the module.
  void lose(const Bytes& page) {
    for (auto b : page) sum += b;
  }
  void erase_application() {
    // Nine sectors of 0x10000 bytes, the last one starting at 0x90000.
    for (std::uint32_t a = 0x10000; a < 0x9FFFF; a += 0x10000) erase(a);
  }
};

// A 300-byte image whose record names version 2.1.0.0 and the given model.
Bytes image(const char* model) {
  Bytes payload(300);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  put_u32(payload, 0, 0x02010000);
  // Clears the test pattern under the name first, so that the name ends in a zero; it must be
  // shorter than the field.
  std::fill_n(payload.begin() + 4, IMAGE_MODEL_NAME_SIZE, 0);
  std::copy_n(model, std::strlen(model), payload.begin() + 4);
  return payload;
}

// The last page is filled up with zeros, which add nothing to the sum: offset 256 of a 300-byte
// payload gives 44 bytes and 212 zeros.
Bytes page_of(const Bytes& payload, std::size_t offset) {
  Bytes page(FLASH_PAGE_SIZE, 0);
  std::copy(payload.begin() + offset, payload.begin() + std::min(payload.size(), offset + FLASH_PAGE_SIZE), page.begin());
  return page;
}

void download(Downloader& host, const Bytes& payload) {
  host.erase_application();
  for (std::size_t offset = 0; offset < payload.size(); offset += FLASH_PAGE_SIZE)
    host.program(IMAGE_RECORD_ADDRESS + static_cast<std::uint32_t>(offset), page_of(payload, offset));
}

// Pulling the cable and putting it back: the module's cold reset.
void replug(SimModule& m) {
  m.set_fault(Fault::Unplugged, true);
  m.set_fault(Fault::Unplugged, false);
}

TEST(Flash, FinishedDownloadRunsAfterTheNextColdReset) {
  SimModule m(0x7210, "MXR0001");
  Downloader host{m};
  const Bytes payload = image("MXR-7210X");
  download(host, payload);
  EXPECT_TRUE(host.finish());
  EXPECT_EQ(m.read_flash(IMAGE_RECORD_ADDRESS, payload.size()), payload);
  // The 300 bytes take two whole pages, so offset 512 is the first byte still erased.
  EXPECT_EQ(m.read_flash(IMAGE_RECORD_ADDRESS + 512, 4), Bytes(4, 0xFF));
  EXPECT_EQ(get_u32(query(m, command(0x17, 1, DEVICE_CLASS, 10)), 12), DEFAULT_FIRMWARE_VERSION)
      << "the running firmware stays until the power goes";

  m.set_fault(Fault::NoReply, true);
  m.set_fault(Fault::NoReply, false);
  EXPECT_EQ(m.snapshot().firmware_version, DEFAULT_FIRMWARE_VERSION) << "only the cable resets the module";

  replug(m);
  const Bytes info = query(m, command(0x17, 1, DEVICE_CLASS, 10));
  EXPECT_EQ(get_u32(info, 12), 0x02010000u);
  EXPECT_STREQ(reinterpret_cast<const char*>(&info[16]), "MXR-7210X");
}

TEST(Flash, SumMismatchSpoilsTheImageUntilTheNextErase) {
  SimModule m(0x7210, "MXR0001");
  Downloader host{m};
  const Bytes payload = image("MXR-7210");
  host.erase_application();
  host.program(IMAGE_RECORD_ADDRESS, page_of(payload, 0));
  // Only this packet's sum is off by one. The finish carries the right total, so its refusal shows
  // that the module remembers the earlier mismatch.
  host.program(IMAGE_RECORD_ADDRESS + 256, page_of(payload, 256), 1);
  EXPECT_FALSE(host.finish());

  download(host, payload);
  EXPECT_TRUE(host.finish());
  replug(m);
  EXPECT_EQ(m.snapshot().firmware_version, 0x02010000u);
}

// A cold reset after an unconfirmed download, or with a blank image record, runs the
// default firmware: the factory version under the model's own name.
TEST(Flash, BrokenImageFallsBackToTheDefaultFirmware) {
  struct Case {
    const char* what;
    bool finish;
    Bytes first_page;
  };
  const Bytes named = page_of(image("MXR-7210X"), 0);
  Bytes blank_record = named;
  // Blanks just the version. The finish still succeeds with it, so the record is judged at the
  // cold reset and not at the finish.
  std::fill_n(blank_record.begin(), 4, 0xFF);
  const Case cases[] = {
      {"erased, programmed, never finished", false, named},
      {"finished, but the record is blank flash", true, blank_record},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimModule m(SimConfig{.id_product = 0x7250, .serial = "MXR0001", .firmware_version = 0x01020304});
    Downloader host{m};
    // A good image runs first, so that falling back differs from keeping the previous firmware:
    // the version must become 0x01020304, not stay 0x02010000.
    download(host, image("MXR-7250X"));
    ASSERT_TRUE(host.finish());
    replug(m);
    ASSERT_EQ(m.snapshot().firmware_version, 0x02010000u);

    host.erase_application();
    host.program(IMAGE_RECORD_ADDRESS, c.first_page);
    if (c.finish) {
      EXPECT_TRUE(host.finish());
    }
    replug(m);
    EXPECT_EQ(m.snapshot().firmware_version, 0x01020304u);
    EXPECT_EQ(m.snapshot().firmware_model, "MXR-7250");
  }
}

TEST(Flash, FinishNeedsAProgrammedImageAndTheFinishAddress) {
  SimModule m(0x7210, "MXR0001");
  Downloader host{m};
  EXPECT_FALSE(host.finish()) << "nothing erased or programmed since power-on";
  host.erase_application();
  EXPECT_FALSE(host.finish()) << "an empty image";
  host.program(IMAGE_RECORD_ADDRESS, page_of(image("MXR-7210"), 0));
  // Refused for its address alone: the same finish at the right address succeeds next, so a
  // refused one leaves the image intact.
  EXPECT_FALSE(host.finish(IMAGE_RECORD_ADDRESS));
  EXPECT_TRUE(host.finish());
}

TEST(Flash, ProgrammingOnlyClearsBitsUntilTheSectorIsErased) {
  SimModule m(0x7210, "MXR0001");
  Downloader host{m};
  host.erase(0x20000);
  host.program(0x2FF00, Bytes(256, 0xF0));
  host.program(0x2FF00, Bytes(256, 0x3C));
  // Programming can only turn ones into zeros, so the two bytes combine by AND: 0xF0 & 0x3C =
  // 0x30.
  EXPECT_EQ(m.read_flash(0x2FF00, 2), (Bytes{0x30, 0x30}));
  const Bytes record_before = m.read_flash(IMAGE_RECORD_ADDRESS, 16);
  // An address anywhere in a sector erases the whole of it, here 0x20000 to 0x2FFFF.
  host.erase(0x2FFFF);
  EXPECT_EQ(m.read_flash(0x2FF00, 2), (Bytes{0xFF, 0xFF}));
  EXPECT_EQ(m.read_flash(IMAGE_RECORD_ADDRESS, 16), record_before) << "another sector";
}

TEST(Flash, PageAcrossASectorBoundaryLandsInBothAndErasesWithEach) {
  SimModule m(0x7210, "MXR0001");
  Downloader host{m};
  Bytes page(256);
  for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<std::uint8_t>(i);
  // The page covers 0x2FF80 to 0x3007F, 128 bytes on either side of 0x30000. No erase comes first,
  // so the exact read back needs these bytes to be 0xFF in a new module.
  host.program(0x2FF80, page);
  EXPECT_EQ(m.read_flash(0x2FF80, 256), page);
  EXPECT_EQ(m.read_flash(0x2FF7F, 1), Bytes{0xFF});
  EXPECT_EQ(m.read_flash(0x30080, 1), Bytes{0xFF});
  host.erase(0x30000);
  Bytes expected(page.begin(), page.begin() + 128);
  expected.resize(256, 0xFF);
  EXPECT_EQ(m.read_flash(0x2FF80, 256), expected);
}

TEST(Flash, ResetModuleHasTheFactoryImageAgain) {
  SimModule m(0x7210, "MXR0001");
  const Bytes factory = m.read_flash(IMAGE_RECORD_ADDRESS, 512);
  Downloader host{m};
  download(host, image("MXR-7210X"));
  EXPECT_TRUE(host.finish());
  m.reset();
  EXPECT_EQ(m.read_flash(IMAGE_RECORD_ADDRESS, 512), factory);
  replug(m);
  EXPECT_EQ(m.snapshot().firmware_version, DEFAULT_FIRMWARE_VERSION);
}

// A packet that never arrived, or arrived where the flash was not erased, must
// not leave a confirmed image: the host skips a failed step and counts on the
// finish to tell it whether the image is whole.
TEST(Flash, AnImageMissingAnEraseOrAPageIsNotConfirmed) {
  const Bytes payload = image("MXR-7210X");
  struct Case {
    const char* what;
    std::function<void(Downloader&)> run;
  } cases[] = {
      {"the erase of the record's sector never arrived",
       [&](Downloader& host) {
         // The host's sum matches the pages it sends, so the refusal must come from the missing
         // erase: the pages land on the factory image.
         for (std::uint32_t a = 0x10000; a < 0x9FFFF; a += 0x10000)
           if (a != 0x10000) host.erase(a);
         host.program(IMAGE_RECORD_ADDRESS, page_of(payload, 0));
         host.program(IMAGE_RECORD_ADDRESS + 256, page_of(payload, 256));
       }},
      {"the last page never arrived",
       [&](Downloader& host) {
         host.erase_application();
         host.program(IMAGE_RECORD_ADDRESS, page_of(payload, 0));
         host.lose(page_of(payload, 256));
       }},
      {"a page landed on one programmed before",
       [&](Downloader& host) {
         host.erase_application();
         host.program(IMAGE_RECORD_ADDRESS, page_of(payload, 0));
         // The second page's data goes to the first page's address. The sum counts both pages
         // correctly, so it alone could not reveal the mistake.
         host.program(IMAGE_RECORD_ADDRESS, page_of(payload, 256));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimModule m(0x7210, "MXR0001");
    Downloader host{m};
    c.run(host);
    EXPECT_FALSE(host.finish());
    replug(m);
    EXPECT_EQ(m.snapshot().firmware_version, DEFAULT_FIRMWARE_VERSION);
    // Started over, the download is whole.
    download(host, payload);
    EXPECT_TRUE(host.finish());
    EXPECT_EQ(m.read_flash(IMAGE_RECORD_ADDRESS, payload.size()), payload);
  }
}

TEST(Flash, PageBeyondTheFlashSpoilsTheImage) {
  SimModule m(0x7210, "MXR0001");
  Downloader host{m};
  host.erase_application();
  host.program(IMAGE_RECORD_ADDRESS, page_of(image("MXR-7210"), 0));
  // Half of this page lies past the end of the flash. The transfer itself still succeeds, and the
  // loss shows only at the finish.
  host.program(FLASH_SIZE - 128, Bytes(256, 1));
  EXPECT_FALSE(host.finish());
}

// The tag takes the first 4 bytes of the block and leaves 124 of its 128 for the fill. The sum
// field stays 0 whatever the data is.
Bytes user_block_packet(std::uint32_t tag, std::uint8_t fill) {
  Bytes data(USER_BLOCK_SIZE, fill);
  put_u32(data, 0, tag);
  return bulk(2, USER_BLOCK_ADDRESS, 128, 0, data);
}

// Code 1 at this address reads the block, where at the finish address it confirms a download. The
// block begins at byte 16 of the reply.
Bytes read_user_block(SimModule& m) {
  EXPECT_EQ(send(m, EP_BULK_OUT, bulk(1, USER_BLOCK_ADDRESS, 128, 0)), USBD_STATUS_SUCCESS);
  const auto reply = receive(m, EP_BULK_IN);
  EXPECT_EQ(reply.status, USBD_STATUS_SUCCESS);
  return reply.data;
}

TEST(UserBlock, RoundTripsTagAndData) {
  SimModule m(0x7210, "MXR0001");
  EXPECT_EQ(get_u32(read_user_block(m), 16), 0xFFFFFFFFu) << "factory state is erased";

  ASSERT_EQ(send(m, EP_BULK_OUT, bulk(3, USER_BLOCK_ADDRESS, 64, 0)), USBD_STATUS_SUCCESS);
  ASSERT_EQ(send(m, EP_BULK_OUT, user_block_packet(0xCAFE0001, 0x5A)), USBD_STATUS_SUCCESS);
  const Bytes reply = read_user_block(m);
  EXPECT_EQ(reply[0], 0x80);
  EXPECT_EQ(get_u32(reply, 16), 0xCAFE0001u);
  EXPECT_EQ(Bytes(reply.begin() + 20, reply.begin() + 144), Bytes(USER_BLOCK_DATA_BYTES, 0x5A));
  EXPECT_EQ(Bytes(reply.begin() + 144, reply.end()), Bytes(BULK_PACKET_SIZE - 144, 0));
}

TEST(UserBlock, LeavesARunningDownloadAlone) {
  SimModule m(0x7210, "MXR0001");
  Downloader host{m};
  const Bytes payload = image("MXR-7210");
  host.erase_application();
  host.program(IMAGE_RECORD_ADDRESS, page_of(payload, 0));
  // Sent without the Downloader, so the host's sum is not reset. The finish below succeeds only if
  // the module's side of the download also survives this erase.
  ASSERT_EQ(send(m, EP_BULK_OUT, bulk(3, USER_BLOCK_ADDRESS, 64, 0)), USBD_STATUS_SUCCESS);
  ASSERT_EQ(send(m, EP_BULK_OUT, user_block_packet(7, 1)), USBD_STATUS_SUCCESS);
  host.program(IMAGE_RECORD_ADDRESS + 256, page_of(payload, 256));
  EXPECT_TRUE(host.finish());
  EXPECT_EQ(get_u32(read_user_block(m), 16), 7u);
}

}  // namespace
}  // namespace sim::test
