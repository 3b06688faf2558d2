#include <gtest/gtest.h>

#include <set>

#include "common/events.h"
#include "common/ioctl.h"
#include "common/models.h"
#include "common/status.h"
#include "kernel/devioctl.h"
#include "kernel/ntstatus.h"

TEST(IoctlCodes, MatchTheTableValues) {
  struct Row { std::uint32_t code; std::uint32_t expected; };
  const Row rows[] = {
      {IOCTL_DAQ_REGISTER_EVENTS, 0x9C406004}, {IOCTL_DAQ_UNREGISTER_EVENTS, 0x9C406008},
      {IOCTL_DAQ_SIGNAL_EVENT, 0x9C40A00C},    {IOCTL_DAQ_GET_LOCATION, 0x9C406010},
      {IOCTL_DAQ_FIRMWARE_TRANSFER, 0x9C40A028}, {IOCTL_DAQ_READ_USER_BLOCK, 0x9C40602C},
      {IOCTL_DAQ_WRITE_USER_BLOCK, 0x9C40A030}, {IOCTL_DAQ_GET_SHARED_BLOCK, 0x9C406044},
      {IOCTL_DAQ_GET_DRIVER_VERSION, 0x9C406050}, {IOCTL_DAQ_PORT_SETTINGS, 0x9C40A054},
      {IOCTL_DAQ_GET_DESCRIPTION, 0x9C406060},  {IOCTL_DIO_SET_PORT_CONFIG, 0x9C40AC04},
      {IOCTL_DIO_READ_INPUT, 0x9C406C08},       {IOCTL_DIO_WRITE_OUTPUT, 0x9C40AC0C},
      {IOCTL_DIO_READ_OUTPUT, 0x9C406C10},      {IOCTL_DIO_WRITE_OUTPUT_BIT, 0x9C40AC14},
      {IOCTL_DIO_SET_LINE_CONFIG, 0x9C40AC18},  {IOCTL_DIO_EVENT_CONTROL, 0x9C40AC1C},
      {IOCTL_DAQ_PATCH_VENDOR_RECORD, 0x9C40B444},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.code, r.expected) << ioctl_name(r.expected);
    EXPECT_NE(ioctl_name(r.code), nullptr);
  }
  // Access sits in bits 14 and 15 of a Windows control code: 0x9C406C08 has 01 there for read,
  // 0x9C40AC0C has 10 for write.
  EXPECT_EQ(ioctl_access(IOCTL_DIO_READ_INPUT), FILE_READ_ACCESS);
  EXPECT_EQ(ioctl_access(IOCTL_DIO_WRITE_OUTPUT), FILE_WRITE_ACCESS);
  EXPECT_EQ(ioctl_name(0x9C406C20), nullptr);
}

TEST(StatusCodes, MatchTheTableValues) {
  struct Row { std::int32_t code; std::uint32_t expected; const char* name; };
  const Row rows[] = {
      {ZEL_E_NOT_DEVICE_OBJECT, 0xE0000000, "ZEL_E_NOT_DEVICE_OBJECT"},
      {ZEL_E_OUT_OF_RANGE, 0xE0000001, "ZEL_E_OUT_OF_RANGE"},
      {ZEL_E_UNKNOWN_EVENT, 0xE0000002, "ZEL_E_UNKNOWN_EVENT"},
      {ZEL_E_NO_RESOURCES, 0xE0000004, "ZEL_E_NO_RESOURCES"},
      {ZEL_E_NULL_POINTER, 0xE0000005, "ZEL_E_NULL_POINTER"},
      {ZEL_E_BUFFER_TOO_SMALL, 0xE0000006, "ZEL_E_BUFFER_TOO_SMALL"},
      {ZEL_E_DATA_TOO_LONG, 0xE0000007, "ZEL_E_DATA_TOO_LONG"},
      {ZEL_E_NOT_SUPPORTED, 0xE0000008, "ZEL_E_NOT_SUPPORTED"},
      {ZEL_E_EVENT_NOT_SUPPORTED, 0xE0000009, "ZEL_E_EVENT_NOT_SUPPORTED"},
      {ZEL_E_UNKNOWN_KIND, 0xE000000A, "ZEL_E_UNKNOWN_KIND"},
      {ZEL_E_READ_ONLY, 0xE000000B, "ZEL_E_READ_ONLY"},
      {ZEL_E_VALUE_NOT_ALLOWED, 0xE000000E, "ZEL_E_VALUE_NOT_ALLOWED"},
      {ZEL_E_NEEDS_CONTROL_HANDLE, 0xE000000F, "ZEL_E_NEEDS_CONTROL_HANDLE"},
      {ZEL_E_CONTROL_HANDLE_OPEN, 0xE0000010, "ZEL_E_CONTROL_HANDLE_OPEN"},
      {ZEL_E_NOT_CONNECTED, 0xE0000015, "ZEL_E_NOT_CONNECTED"},
      {ZEL_E_NOT_FAMILY_PRODUCT, 0xE0000016, "ZEL_E_NOT_FAMILY_PRODUCT"},
      {ZEL_E_REGISTRY, 0xE0000017, "ZEL_E_REGISTRY"},
      {ZEL_E_TAG_MISMATCH, 0xE000001D, "ZEL_E_TAG_MISMATCH"},
      {ZEL_E_TRANSFER, 0xE0000023, "ZEL_E_TRANSFER"},
      {ZEL_E_CONFLICT, 0xE000FFFF, "ZEL_E_CONFLICT"},
      {ZEL_W_RANGE_ADJUSTED, 0xA0000001, "ZEL_W_RANGE_ADJUSTED"},
  };
  std::set<std::uint32_t> values;
  for (const auto& r : rows) {
    EXPECT_EQ(static_cast<std::uint32_t>(r.code), r.expected) << r.name;
    ASSERT_NE(status_name(r.code), nullptr) << r.name;
    EXPECT_STREQ(status_name(r.code), r.name);
    EXPECT_TRUE(values.insert(r.expected).second) << r.name << " shares its value";
  }
  EXPECT_EQ(status_name(zel_status(0xE0000003u)), nullptr);
}

TEST(EventMapping, WholeTableFollowsTheRuleAndRoundTrips) {
  std::set<unsigned> seen;
  // The limit lies above the highest mapped id, 303, so the sweep meets every id that has an
  // index.
  for (std::uint32_t id = 0; id < 400; ++id) {
    auto index = event_id_to_index(id);
    if (!index) continue;
    ASSERT_LT(*index, 41u) << id;
    EXPECT_TRUE(seen.insert(*index).second) << "index " << *index << " given twice";
    EXPECT_EQ(event_index_to_id(*index), id);
  }
  // 41 distinct indexes, all below 41, mean that none from 0 to 40 is left out.
  EXPECT_EQ(seen.size(), 41u);
  EXPECT_EQ(event_index_to_id(41), std::nullopt);
}

TEST(EventMapping, KnownPairsAndIdsWithoutIndex) {
  const std::pair<std::uint32_t, unsigned> pairs[] = {{2, 0},   {12, 1},  {19, 8},  {268, 9}, {300, 10},
                                                      {20, 11}, {27, 18}, {269, 19}, {301, 20}, {28, 21},
                                                      {36, 31}, {43, 38}, {271, 39}, {303, 40}};
  for (auto [id, index] : pairs) EXPECT_EQ(event_id_to_index(id), index) << id;
  // Mostly neighbours of the ranges: 11 and 44 enclose the line ids 12 to 43, 267 and 272 the port
  // ids 268 to 271.
  for (std::uint32_t id : {0u, 1u, 3u, 11u, 44u, 267u, 272u, 299u, 304u, 0xFFFFFFFFu})
    EXPECT_EQ(event_id_to_index(id), std::nullopt) << id;
}

TEST(Models, TableAndFallback) {
  EXPECT_EQ(model_table().size(), 6u);
  const ModelInfo& m7230 = model_for_id_product(0x7230);
  EXPECT_STREQ(m7230.name, "MXR-7230");
  EXPECT_EQ(m7230.product_id, 0x825u);
  EXPECT_EQ(m7230.input_ports + m7230.output_ports + m7230.interrupt_ports + m7230.pattern_ports, 4);
  EXPECT_STREQ(model_for_id_product(0x1234).name, "MXR-7210");
  EXPECT_EQ(find_model_by_product_id(0x826), nullptr);
  // Must be fatal, since the next line dereferences the pointer.
  ASSERT_NE(find_model_by_name("MXR-7250"), nullptr);
  EXPECT_EQ(find_model_by_name("MXR-7250")->id_product, 0x7250);
  // The per-port arrays in the shared block hold four bytes, so no count may exceed 4.
  for (const auto& m : model_table()) {
    EXPECT_LE(m.input_ports, 4);
    EXPECT_LE(m.output_ports, 4);
    EXPECT_LE(m.interrupt_ports, 4);
    EXPECT_LE(m.pattern_ports, 4);
  }
}

TEST(Status, CodesKeepTheirBitsAndNames) {
  EXPECT_EQ(static_cast<std::uint32_t>(ZEL_E_TRANSFER), 0xE0000023u);
  // NT_SUCCESS tests for a non-negative value; 0xE0000001 has its top bit set, so it is negative
  // as a 32-bit integer.
  EXPECT_FALSE(NT_SUCCESS(ZEL_E_OUT_OF_RANGE));
  EXPECT_STREQ(status_name(STATUS_BUFFER_TOO_SMALL), "STATUS_BUFFER_TOO_SMALL");
}
