/*
 * Checks the product table built into the program and the lookups over it, then runs the generator
 * that turns a data file into such a table. The table tests walk ProductCatalogue in place up to
 * its terminator and compare rows by the text of their strings. The lookup tests drive each search
 * rule through a list of keys, with the model of the expected row or null as the answer. The
 * generator tests write a small data file under the fixture's root folder, run the program on it
 * and read its exit code, its messages and the output file.
 */
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "fixture.h"
#include "setwright/catalogue.h"

namespace {

// Compares strings by content, since equal texts may lie at different addresses. Both rows need
// non-null strings because strcmp does not accept null, so the terminator row cannot be compared
// this way.
bool operator==(const CatalogueRow& a, const CatalogueRow& b) {
  const auto same = [](const char* x, const char* y) { return std::strcmp(x, y) == 0; };
  return a.productId == b.productId && same(a.model, b.model) && same(a.infPath, b.infPath) &&
         same(a.hardwareId, b.hardwareId) && same(a.userLibrary, b.userLibrary) && same(a.kernelFile, b.kernelFile) &&
         same(a.kernelKey, b.kernelKey) && same(a.bus, b.bus);
}

// Pointers into the table itself, in table order and without the terminator. The walk has no other
// bound than the end id, so a table without it would be read past its end.
std::vector<const CatalogueRow*> Rows() {
  std::vector<const CatalogueRow*> rows;
  for (const CatalogueRow* row = ProductCatalogue; row->productId != CATALOGUE_END_PRODUCT_ID; ++row)
    rows.push_back(row);
  return rows;
}

TEST(Catalogue, StartsWithTheDemoProductAndEndsWithTheTerminator) {
  const CatalogueRow demo{0x0, "Demo", "Demo\\ZelDemos.inf", "DEMO", "ZelDemo.dll", "ZelDemos.sys", "ZelDemoS", "DEMO"};
  EXPECT_TRUE(ProductCatalogue[0] == demo);
  // Rows() leaves the terminator out, so its count is the terminator's index.
  const CatalogueRow& end = ProductCatalogue[Rows().size()];
  // The number is written out here, while Rows() stops at the constant, so a change of the
  // constant's value shows up in this line.
  EXPECT_EQ(end.productId, 0xFFFFu);
  for (const char* text : {end.model, end.infPath, end.hardwareId, end.userLibrary, end.kernelFile, end.kernelKey, end.bus})
    EXPECT_EQ(text, nullptr);
}

TEST(Catalogue, HoldsTheFamilyRowsInTheirOrder) {
  // Copies of the rows whose kernel key matches in exact case, kept in table order.
  std::vector<CatalogueRow> family;
  for (const CatalogueRow* row : Rows())
    if (std::strcmp(row->kernelKey, "Zel7200dioS") == 0) family.push_back(*row);
  const char* inf = "UDX7200\\Zel7200dios.inf";
  // The order is not that of the ids: 0x828 stands before 0x827. Rows are compared position by
  // position, so sorting the table would fail here.
  const CatalogueRow expected[] = {
      {0x823, "MXR-7210", inf, "USB\\VID_2E7B&PID_7210&MI_00", "Zel7200dio.dll", "Zel7200dios.sys", "Zel7200dioS", "USB"},
      {0x824, "MXR-7220", inf, "USB\\VID_2E7B&PID_7220&MI_00", "Zel7200dio.dll", "Zel7200dios.sys", "Zel7200dioS", "USB"},
      {0x825, "MXR-7230", inf, "USB\\VID_2E7B&PID_7230&MI_00", "Zel7200dio.dll", "Zel7200dios.sys", "Zel7200dioS", "USB"},
      {0x828, "MXR-7250", inf, "USB\\VID_2E7B&PID_7250&MI_00", "Zel7200dio.dll", "Zel7200dios.sys", "Zel7200dioS", "USB"},
      {0x827, "MXR-7240", inf, "USB\\VID_2E7B&PID_7240&MI_00", "Zel7200dio.dll", "Zel7200dios.sys", "Zel7200dioS", "USB"},
      {0x829, "MXR-7260", inf, "USB\\VID_2E7B&PID_7260&MI_00", "Zel7200dio.dll", "Zel7200dios.sys", "Zel7200dioS", "USB"},
  };
  // Must stop the test on a difference: the loop below runs to the family's size and would read
  // past `expected` if the family were larger.
  ASSERT_EQ(family.size(), std::size(expected));
  for (std::size_t i = 0; i < family.size(); ++i) EXPECT_TRUE(family[i] == expected[i]) << family[i].model;
}

TEST(Catalogue, EveryBusHasRowsAndEveryRowIsComplete) {
  std::set<std::string> buses;
  for (const CatalogueRow* row : Rows()) {
    buses.insert(row->bus);
    for (const char* text : {row->model, row->infPath, row->hardwareId, row->userLibrary, row->kernelFile, row->kernelKey})
      EXPECT_GT(std::strlen(text), 0u) << row->model;
    EXPECT_NE(std::strchr(row->infPath, '\\'), nullptr) << row->model;
  }
  // Equality of the whole set catches a bus that lost its last row as well as a bus name that is
  // new or misspelt.
  EXPECT_EQ(buses, (std::set<std::string>{"DEMO", "PCI", "PCIE", "ISA", "USB"}));
}

using Lookup = const CatalogueRow* (*)(const char*);

TEST(Catalogue, LookupsTakeTheFirstRowThatTheirRuleMatches) {
  struct Case {
    const char* rule;
    Lookup lookup;
    const char* key;
    const char* model;  // NULL: no row
  };
  // "Contains" looks for the key inside the row's text, so a key longer than the row's id finds
  // nothing. "Prefix" goes the other way: the row's id must begin the key, so the full id with
  // SUBSYS and REV finds PCI-4410 and the shorter "DEV_44" finds none. "As passed" leaves the
  // key's case alone and needs it in upper case already. "INF file" compares the whole file name
  // in any case and ignores the folder: "D:\drivers\ZELDEMOS.INF" still finds Demo.
  const Case cases[] = {
      {"hardware id contains", CatalogueFindHardwareIdContaining, "", "Demo"},
      {"hardware id contains", CatalogueFindHardwareIdContaining, "dev_4410", "PCI-4410"},
      {"hardware id contains", CatalogueFindHardwareIdContaining, "usb\\vid_2e7b&pid_7250", "MXR-7250"},
      {"hardware id contains", CatalogueFindHardwareIdContaining, "PCI\\VEN_1F5C&DEV_4410&SUBSYS_0", nullptr},
      {"hardware id equals", CatalogueFindHardwareId, "usb\\vid_2e7b&pid_7240&mi_00", "MXR-7240"},
      {"hardware id equals", CatalogueFindHardwareId, "USB\\VID_2E7B&PID_7240", nullptr},
      {"hardware id equals", CatalogueFindHardwareId, "", nullptr},
      {"device id equals", CatalogueFindDeviceHardwareId, "zelisa1711", "ISA-1711"},
      {"device id equals", CatalogueFindDeviceHardwareId, "ZELISA171", nullptr},
      {"prefix", CatalogueFindHardwareIdPrefix, "PCI\\VEN_1F5C&DEV_4410&SUBSYS_00011F5C&REV_02", "PCI-4410"},
      {"prefix", CatalogueFindHardwareIdPrefix, "PCI\\VEN_1F5C&DEV_1756&SUBSYS_0", "PCIE-1756"},
      {"prefix", CatalogueFindHardwareIdPrefix, "pci\\ven_1f5c&dev_4410&subsys_0", nullptr},  // exact case
      {"prefix", CatalogueFindHardwareIdPrefix, "PCI\\VEN_1F5C&DEV_44", nullptr},
      {"kernel key contains", CatalogueFindKernelKeyContaining, "", "Demo"},
      {"kernel key contains", CatalogueFindKernelKeyContaining, "zel7200dio", "MXR-7210"},
      {"kernel key contains", CatalogueFindKernelKeyContaining, "Zel7200dioS", "MXR-7210"},
      {"kernel key contains", CatalogueFindKernelKeyContaining, "ZEL4420S", "PCI-4420"},
      {"kernel key contains", CatalogueFindKernelKeyContaining, "Zel9999S", nullptr},
      {"kernel key as passed", CatalogueFindKernelKeyContainingAsPassed, "ZEL7200DIO", "MXR-7210"},
      {"kernel key as passed", CatalogueFindKernelKeyContainingAsPassed, "Zel7200dio", nullptr},
      {"INF file", CatalogueFindInfFile, "C:\\pkg\\UDX7200\\zel7200dios.inf", "MXR-7210"},
      {"INF file", CatalogueFindInfFile, "D:\\drivers\\ZELDEMOS.INF", "Demo"},
      {"INF file", CatalogueFindInfFile, "zel1756s.inf", "PCIE-1756"},
      {"INF file", CatalogueFindInfFile, "C:\\pkg\\UDX7200\\zel7200dio.inf", nullptr},
  };
  for (const Case& c : cases) {
    const CatalogueRow* row = c.lookup(c.key);
    if (c.model == nullptr) {
      EXPECT_EQ(row, nullptr) << c.rule << " " << c.key << " found " << (row ? row->model : "");
    } else {
      // Ends the test before a null row is dereferenced in the next check.
      ASSERT_NE(row, nullptr) << c.rule << " " << c.key;
      EXPECT_STREQ(row->model, c.model) << c.rule << " " << c.key;
    }
    // A null key finds no row under any of the rules.
    EXPECT_EQ(c.lookup(nullptr), nullptr) << c.rule;
  }
}

TEST(Catalogue, ProductIdsFindTheEarlierOfTwoRowsAndNeverTheTerminator) {
  // 0x826 falls between ids of the family but has no row of its own. 0xFFFF does stand in the
  // table, in the terminator, and must still give null, or a caller would receive a row with null
  // strings.
  const struct {
    DWORD id;
    const char* model;
  } cases[] = {{0x0, "Demo"}, {0x823, "MXR-7210"}, {0x827, "MXR-7240"}, {0x712, "PCI-4420"},
               {0x826, nullptr}, {0xFFFF, nullptr}};
  for (const auto& c : cases) {
    const CatalogueRow* row = CatalogueFindProductId(c.id);
    if (c.model == nullptr) {
      EXPECT_EQ(row, nullptr) << c.id;
    } else {
      ASSERT_NE(row, nullptr) << c.id;
      EXPECT_STREQ(row->model, c.model);
    }
  }
}

// The data file crosses into the build through the generator, which refuses
// a row that does not fit and writes nothing then.
class CatalogueData : public SetwrightTest {
 protected:
  // Binary mode keeps "\n" and "\r\n" as the test wrote them. The stream is a temporary, so the
  // file is flushed and closed before the generator opens it.
  Outcome Generate(const std::string& data) {
    std::ofstream(root_ + "/data.csv", std::ios::binary) << data;
    return Run(CATALOGUE_GEN_PATH, {"catalogue_gen", root_ + "/data.csv", root_ + "/out.cpp"});
  }
  // Goes first in the data of the other cases, because the generator refuses a file that starts
  // with another product.
  const std::string demo_ = "0x0,Demo,Demo\\ZelDemos.inf,DEMO,ZelDemo.dll,ZelDemos.sys,ZelDemoS,DEMO\n";
};

TEST_F(CatalogueData, BadRowsStopTheBuildWithTheirLine) {
  const struct {
    std::string row;
    const char* why;
  } cases[] = {
      {"0x823,MXR-7210,UDX7200\\Zel7200dios.inf,USB\\X,Zel7200dio.dll,Zel7200dios.sys,Zel7200dioS", "7 fields, expected 8"},
      {"0xZZ,M,F\\f.inf,H,u.dll,k.sys,K,PCI", "bad product id \"0xZZ\""},
      {"-1,M,F\\f.inf,H,u.dll,k.sys,K,PCI", "bad product id \"-1\""},
      {"0xFFFF,M,F\\f.inf,H,u.dll,k.sys,K,PCI", "product id 0xFFFF is reserved"},
      {"0x1,,F\\f.inf,H,u.dll,k.sys,K,PCI", "field 2 is empty"},
      {"0x1,M,f.inf,H,u.dll,k.sys,K,PCI", "INF path \"f.inf\" is not <folder>\\<file>.inf"},
      {"0x1,M,F\\G\\f.inf,H,u.dll,k.sys,K,PCI", "is not <folder>\\<file>.inf"},
      {"0x1,M,F\\f.txt,H,u.dll,k.sys,K,PCI", "is not <folder>\\<file>.inf"},
      {"0x1,M,F\\f.inf,H,u.dll,k.sys,K,PCIX", "unknown bus \"PCIX\""},
  };
  for (const auto& c : cases) {
    const Outcome r = Generate("# comment\n" + demo_ + c.row + "\n");
    EXPECT_EQ(r.exit_code, 1) << c.row;
    EXPECT_NE(r.err.find("data.csv:3: error: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(root_ + "/out.cpp")) << c.row;
  }
  // The same row is accepted in form; only its place at the head of the file is wrong.
  const Outcome notDemo = Generate("0x1,M,F\\f.inf,H,u.dll,k.sys,K,PCI\n");
  EXPECT_EQ(notDemo.exit_code, 1);
  EXPECT_NE(notDemo.err.find("the first row must be the demo product"), std::string::npos);
}

TEST_F(CatalogueData, GoodRowsBecomeTheTableWithItsTerminator) {
  // One row gathers the accepted variations: a blank line before it, a "\r\n" ending, quotes in
  // the model and an upper-case ".INF". The id 0x1F comes out as 0x1fu, and quotes and backslashes
  // are escaped for a C++ literal.
  const Outcome r = Generate(demo_ + "\n0x1F,Model \"A\",F\\f.INF,PCI\\VEN_1,u.dll,k.sys,K,PCI\r\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::ifstream in(root_ + "/out.cpp");
  const std::string table((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(table.find("{0x1fu, \"Model \\\"A\\\"\", \"F\\\\f.INF\", \"PCI\\\\VEN_1\", \"u.dll\", \"k.sys\", \"K\", \"PCI\"},"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("{CATALOGUE_END_PRODUCT_ID, nullptr"), std::string::npos);
}

}  // namespace
