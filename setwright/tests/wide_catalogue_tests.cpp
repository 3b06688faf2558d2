// The operations over a catalogue wider than the bounds they keep: the same
// objects as libsetwright.so, linked with tests/wide_catalogue.csv.
#include <string>
#include <vector>

#include "devices_fixture.h"
#include "setwright/legacy.h"

namespace {

class WideCatalogue : public DeviceTest {};

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// At most 16 rows are collected: of twenty present boards of twenty products,
// the first sixteen in the order of the device list get the driver.
TEST_F(WideCatalogue, AnIsaUpdateTakesAtMostSixteenProducts) {
  std::vector<std::string> ids;
  for (int i = 1; i <= 20; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "ZELWIDE%02d", i);
    ids.push_back(id);
  }
  const std::string inf = WritePackage("WIDE", "ZelWides.inf", "ZelWideS", ids, "ZelWides.sys", {"ZelWide.dll"});
  for (int i = 0; i < 20; ++i) {
    char node[32];
    std::snprintf(node, sizeof node, "ROOT\\ZELWIDE\\%04d", i);
    Stage({node, {ids[static_cast<std::size_t>(i)]}});
  }
  // A second board of a product already collected is not collected again.
  Stage({"ROOT\\ZELWIDE\\0020", {ids[0]}});
  testing::internal::CaptureStdout();
  EXPECT_EQ(UpdateIsaDriver(inf.c_str(), "ZELWIDE", nullptr), 0);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(count_of(printed, "<==UpdateDriver, state=0x0\n"), 16u) << printed;
  for (int i = 0; i <= 20; ++i) {
    char node[32];
    std::snprintf(node, sizeof node, "ROOT\\ZELWIDE\\%04d", i);
    const bool installed = Value(std::string(kEnumKey) + "\\" + node, "Driver").has_value();
    EXPECT_EQ(installed, i < 16 || i == 20) << node;
  }
}

}  // namespace
