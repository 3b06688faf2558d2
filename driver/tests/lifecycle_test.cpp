/*
 * Takes a device through its lifecycle against a simulated module: add, start, power entry and
 * exit, release and prepare, open, close and removal. Tests that need a special module or a
 * failing start build driver, module and node by hand; the others use a fixture that has already
 * started a 0x7250 device. Results are read from returned statuses, from the shared block through
 * its user mapping, and from the packets the module recorded. A process that opens a handle must
 * be declared before the node, because destroying the node closes the handles still open.
 */
#include "support.h"

#include "common/models.h"

namespace {

// One row of expectations. counts holds the input, output, interrupt and pattern port counts, in
// the order the test body indexes them.
struct ModelCase {
  std::uint16_t id_product;
  const char* name;
  std::uint32_t product_id;
  std::uint8_t counts[4];
};

class ModelIdentification : public ::testing::TestWithParam<ModelCase> {};

TEST_P(ModelIdentification, FillsTheBlockFromTheDescriptor) {
  const ModelCase& c = GetParam();
  KProcess process("p");  // outlives the node, which closes its handles
  auto module = std::make_shared<sim::SimModule>(c.id_product, "M1");
  kio::LoadedDriver driver(DriverEntry);
  kio::DeviceNode node(driver, module, u"here");
  ASSERT_EQ(node.start(), STATUS_SUCCESS);
  kio::File* file = nullptr;
  ASSERT_EQ(node.open(process, GENERIC_READ, &file), STATUS_SUCCESS);
  std::uint64_t address = 0;
  ASSERT_EQ(node.ioctl(file, IOCTL_DAQ_GET_SHARED_BLOCK, nullptr, 0, &address, 8).status, STATUS_SUCCESS);
  // The request answers with the user address of the mapping, widened to 64 bits. The simulated
  // process shares the test's address space, so the address can be dereferenced here.
  const auto& block = *reinterpret_cast<const SharedDeviceBlock*>(static_cast<std::uintptr_t>(address));
  EXPECT_EQ(block.size, 704u);
  EXPECT_EQ(block.marker, 0xFFFFFFFFu);
  EXPECT_EQ(block.product_id, c.product_id);
  EXPECT_STREQ(block.model_name_a, c.name);
  std::u16string wide(block.model_name_w);
  EXPECT_EQ(wide.size(), 8u);
  for (std::size_t i = 0; i < wide.size(); ++i) EXPECT_EQ(wide[i], char16_t(c.name[i]));
  EXPECT_EQ(block.input_ports, c.counts[0]);
  EXPECT_EQ(block.output_ports, c.counts[1]);
  EXPECT_EQ(block.interrupt_ports, c.counts[2]);
  EXPECT_EQ(block.pattern_ports, c.counts[3]);
  // Trigger entries start at 1, unlike the other line tables, which start at 0.
  for (auto t : block.trigger) EXPECT_EQ(t, 1);
}

// The last row uses an id that no other row has and expects the 0x7210 results, so an unknown id
// falls back to that model. The product ids can't be computed from the descriptor ids: 0x7230
// gives 0x825 but 0x7240 gives 0x827.
INSTANTIATE_TEST_SUITE_P(Models, ModelIdentification,
                         ::testing::Values(ModelCase{0x7210, "MXR-7210", 0x823, {2, 2, 2, 2}},
                                           ModelCase{0x7220, "MXR-7220", 0x824, {2, 1, 2, 2}},
                                           ModelCase{0x7230, "MXR-7230", 0x825, {1, 1, 1, 1}},
                                           ModelCase{0x7240, "MXR-7240", 0x827, {4, 2, 4, 4}},
                                           ModelCase{0x7250, "MXR-7250", 0x828, {4, 4, 4, 4}},
                                           ModelCase{0x7260, "MXR-7260", 0x829, {2, 2, 2, 2}},
                                           ModelCase{0x1234, "MXR-7210", 0x823, {2, 2, 2, 2}}));

TEST(Preparation, RefusesModulesWithoutExactlyTwoInterfaces) {
  // One below and one above the required two, so a check for "at least two" would not pass.
  for (unsigned count : {1u, 3u}) {
    sim::SimConfig config;
    config.id_product = 0x7250;
    config.interface_count = count;
    kio::LoadedDriver driver(DriverEntry);
    kio::DeviceNode node(driver, std::make_shared<sim::SimModule>(config), u"here");
    EXPECT_EQ(node.start(), STATUS_INSUFFICIENT_RESOURCES) << count << " interfaces";
  }
}

// Interface 0 pipe 0 and interface 1 pipes 0, 1, 3, 6 and 7 are the ones the driver uses.
TEST(Preparation, RefusesModulesWithoutThePipesItUses) {
  // The numbers are pipe counts, not indices: {2, 7} gives interface 1 pipes 0 to 6 and so lacks
  // pipe 7, while {1, 8} is the smallest pair that holds each index in use.
  struct Case {
    unsigned interface0, interface1;
    NTSTATUS expected;
  } cases[] = {
      {0, 8, STATUS_INSUFFICIENT_RESOURCES}, {2, 3, STATUS_INSUFFICIENT_RESOURCES},
      {2, 4, STATUS_INSUFFICIENT_RESOURCES}, {2, 7, STATUS_INSUFFICIENT_RESOURCES},
      {1, 8, STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    sim::SimConfig config;
    config.id_product = 0x7250;
    config.standard_pipes = {c.interface0, c.interface1};
    kio::LoadedDriver driver(DriverEntry);
    kio::DeviceNode node(driver, std::make_shared<sim::SimModule>(config), u"here");
    EXPECT_EQ(node.start(), c.expected) << c.interface0 << " and " << c.interface1 << " pipes";
  }
}

// A successful start is not enough here: the read afterwards shows that the pipes the driver did
// record still work with the surplus ones present.
TEST(Preparation, IgnoresPipesBeyondItsTables) {
  sim::SimConfig config;
  config.id_product = 0x7250;
  config.extra_pipes = {3, 0};
  KProcess process("p");
  kio::LoadedDriver driver(DriverEntry);
  auto module = std::make_shared<sim::SimModule>(config);
  kio::DeviceNode node(driver, module, u"here");
  ASSERT_EQ(node.start(), STATUS_SUCCESS);
  kio::File* file = nullptr;
  ASSERT_EQ(node.open(process, GENERIC_READ | GENERIC_WRITE, &file), STATUS_SUCCESS);
  PortRange range{0, 2, 0};
  // One byte for each of the two ports requested.
  std::uint8_t out[2];
  EXPECT_EQ(node.ioctl(file, IOCTL_DIO_READ_INPUT, &range, sizeof range, out, 2).status, STATUS_SUCCESS);
}

TEST(Preparation, FailsWhenTheModuleIsGone) {
  kio::LoadedDriver driver(DriverEntry);
  auto module = std::make_shared<sim::SimModule>(0x7250, "X");
  // Set before the start, so preparation already meets an absent module. The test accepts
  // whichever failure status results.
  module->set_fault(sim::Fault::Unplugged, true);
  kio::DeviceNode node(driver, module, u"here");
  EXPECT_FALSE(NT_SUCCESS(node.start()));
}

// Stops after add() without starting the device, so the interface has to come from device add and
// not from hardware preparation.
TEST(DeviceAdd, RegistersTheInterfaceClass) {
  kio::LoadedDriver driver(DriverEntry);
  ASSERT_EQ(driver.status(), STATUS_SUCCESS);
  kio::DeviceNode node(driver, std::make_shared<sim::SimModule>(0x7250, "X"), u"here");
  ASSERT_EQ(node.add(), STATUS_SUCCESS);
  auto interfaces = node.interfaces();
  ASSERT_EQ(interfaces.size(), 1u);
  const GUID expected{0xE6F63737, 0xDF2D, 0x4262, {0xA1, 0x4B, 0xF2, 0xC2, 0x38, 0xD4, 0xEC, 0xC7}};
  EXPECT_TRUE(interfaces[0] == expected);
}

TEST(DeviceAdd, FailsCleanlyWithoutMemoryForTheBlock) {
  // Taken before the driver loads and compared after the inner scope has destroyed node and
  // driver, so whatever either of them kept would show.
  const KernelCounters before = kernel_counters();
  {
    kio::LoadedDriver driver(DriverEntry);
    kio::DeviceNode node(driver, std::make_shared<sim::SimModule>(0x7250, "X"), u"here");
    // Armed after the driver has loaded and the node exists, so the failure falls on add().
    fail_pool_allocations(0, 1);
    EXPECT_EQ(node.add(), STATUS_INSUFFICIENT_RESOURCES);
    clear_kernel_faults();
  }
  EXPECT_EQ(kernel_counters().pool_allocations, before.pool_allocations);
}

class Lifecycle : public DriverTest {};

// A second prepare with no release between must leave user settings alone and send nothing. SetUp
// emptied the packet log after the start, so the log covers this whole test.
TEST_F(Lifecycle, PreparingTwiceChangesNothing) {
  kio::File* control = open(READ_WRITE);
  SharedDeviceBlock& block = block_of(control);
  block.input_inversion[0] = 0xFF;
  EXPECT_EQ(node->prepare_hardware(), STATUS_SUCCESS);
  EXPECT_EQ(block.input_inversion[0], 0xFF);
  EXPECT_TRUE(module->packets().empty());
}

TEST_F(Lifecycle, ReleaseThenPrepareResetsTheLineState) {
  kio::File* control = open(READ_WRITE);
  SharedDeviceBlock& block = block_of(control);
  // Nine input bytes: first port 0 and port count 1 as little-endian 32-bit values, then the data
  // byte 0x5A.
  ASSERT_EQ(call(control, IOCTL_DIO_WRITE_OUTPUT, {0, 0, 0, 0, 1, 0, 0, 0, 0x5A}).status, STATUS_SUCCESS);
  block.input_inversion[1] = 0x0F;
  block.trigger[7] = 3;
  block.pattern_mask[2] = 0x11;
  // Tables the driver itself never reads are cleared too.
  block.reserved_088[3] = 0x22;
  block.port_config[1] = 0x33;
  block.reserved_098[0] = 0x44;
  // The handle stays open across release and prepare, so the same reference remains valid and
  // shows the block being reset in place.
  ASSERT_EQ(node->release_hardware(), STATUS_SUCCESS);
  ASSERT_EQ(node->prepare_hardware(), STATUS_SUCCESS);
  EXPECT_EQ(block.output_state[0], 0);
  EXPECT_EQ(block.input_inversion[1], 0);
  EXPECT_EQ(block.trigger[7], 1);
  EXPECT_EQ(block.pattern_mask[2], 0);
  EXPECT_EQ(block.reserved_088[3], 0);
  EXPECT_EQ(block.port_config[1], 0);
  EXPECT_EQ(block.reserved_098[0], 0);
  // The new target works.
  EXPECT_EQ(call(control, IOCTL_DIO_WRITE_OUTPUT, {0, 0, 0, 0, 1, 0, 0, 0, 0x5A}).status, STATUS_SUCCESS);
}

// This is the second D0 entry, as the start made the first. Each endpoint gets operation 0 before
// operation 2, whose value is 32 for 0x02 and 0x82 and 512 for 0x05 and 0x85.
TEST_F(Lifecycle, D0EntryConfiguresTheEndpointsInOrder) {
  ASSERT_EQ(node->d0_entry(), STATUS_SUCCESS);
  auto messages = module->management_messages();
  struct Expected { std::uint8_t endpoint, operation; std::uint32_t value; };
  const Expected expected[] = {{0x02, 0, 0}, {0x02, 2, 32},  {0x82, 0, 0}, {0x82, 2, 32},
                               {0x05, 0, 0}, {0x05, 2, 512}, {0x85, 0, 0}, {0x85, 2, 512}};
  ASSERT_EQ(messages.size(), std::size(expected));
  // Preparation started the sequence at 1 and the first D0 entry used 1 to 8.
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // The counter runs on across D0 entries: the eight messages here carry 9 to 16.
    EXPECT_EQ(messages[i].sequence, 9 + i);
    EXPECT_EQ(messages[i].endpoint, expected[i].endpoint);
    EXPECT_EQ(messages[i].operation, expected[i].operation);
    EXPECT_EQ(messages[i].value, expected[i].value);
  }
  for (const auto& p : module->packets()) EXPECT_EQ(p.data.size(), 20u);
}

TEST_F(Lifecycle, D0ExitResetsEndpointsAndSucceedsEvenWhenUnplugged) {
  ASSERT_EQ(node->d0_exit(), STATUS_SUCCESS);
  std::vector<std::pair<int, int>> seen;
  for (const auto& m : module->management_messages()) seen.emplace_back(m.endpoint, m.operation);
  // The order matters. Each endpoint gets operation 0, and the IN endpoints (high bit set) then
  // get operation 3, including 0x83, which D0 entry does not configure.
  const std::vector<std::pair<int, int>> expected = {{0x02, 0}, {0x82, 0}, {0x82, 3}, {0x05, 0},
                                                     {0x85, 0}, {0x85, 3}, {0x83, 0}, {0x83, 3}};
  EXPECT_EQ(seen, expected);
  // With the module gone, both power callbacks must still report success, so failed transfers may
  // not fail the power change.
  module->set_fault(sim::Fault::Unplugged, true);
  EXPECT_EQ(node->d0_entry(), STATUS_SUCCESS);
  EXPECT_EQ(node->d0_exit(), STATUS_SUCCESS);
}

TEST_F(Lifecycle, ControlHandleRule) {
  kio::File* first = open(READ_WRITE);
  kio::File* second = nullptr;
  EXPECT_EQ(node->open(app, READ_WRITE, &second), ZEL_E_CONTROL_HANDLE_OPEN);
  // FILE_WRITE_ATTRIBUTES alone also asks for the control handle, so it is refused like a write
  // open.
  EXPECT_EQ(node->open(app, FILE_WRITE_ATTRIBUTES, &second), ZEL_E_CONTROL_HANDLE_OPEN);
  std::vector<kio::File*> readers;
  for (int i = 0; i < 5; ++i) readers.push_back(open(READ_ONLY));
  EXPECT_EQ(app.live_mappings(), 6);  // the refused opens left no mapping behind
  node->close(first);
  // Closing the holder frees the control handle, even with five readers still open.
  kio::File* again = open(READ_WRITE);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(call(again, IOCTL_DIO_READ_INPUT, bytes_of(PortRange{0, 1, 0}), 1).status, STATUS_SUCCESS);
}

TEST_F(Lifecycle, EveryProcessSeesTheSameBlockAtItsOwnAddress) {
  KProcess other("other");
  kio::File* mine = open(READ_ONLY);
  kio::File* theirs = open(READ_ONLY, &other);
  SharedDeviceBlock& a = block_of(mine);
  SharedDeviceBlock& b = block_of(theirs);
  EXPECT_NE(&a, &b);
  // Written through one mapping and read through the other: the addresses differ but the memory is
  // the same.
  a.library_reserved[0] = 0x42;
  EXPECT_EQ(b.library_reserved[0], 0x42);
  node->close(theirs);
  EXPECT_EQ(other.live_mappings(), 0);
  EXPECT_EQ(app.live_mappings(), 1);
}

// The two mapping failures end differently: a raised exception refuses the open, while a null
// result lets it through.
TEST_F(Lifecycle, MappingFailures) {
  app.set_map_fault(KProcess::MapFault::Raise);
  kio::File* file = nullptr;
  EXPECT_EQ(node->open(app, READ_WRITE, &file), ZEL_E_NO_RESOURCES);
  app.set_map_fault(KProcess::MapFault::ReturnNull);
  // A handle without a mapping still opens; it reads address 0, and the refused
  // open above did not keep the control handle.
  file = open(READ_WRITE);
  Reply r = call(file, IOCTL_DAQ_GET_SHARED_BLOCK, {}, 8);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  // call() fills the buffer with 0xEE beforehand, so eight zeros prove that the driver wrote a
  // null address.
  EXPECT_EQ(r.output, std::vector<std::uint8_t>(8, 0));
  EXPECT_EQ(app.live_mappings(), 0);
}

TEST_F(Lifecycle, ClosingTheControlHandleClearsTheLineMasks) {
  kio::File* reader = open(READ_ONLY);
  kio::File* control = open(READ_WRITE);
  // This reference lies in the reader's mapping and ends with that handle, so later checks fetch
  // the address again.
  SharedDeviceBlock& block = block_of(reader);
  block.enable_mask = 0x3;
  block.polarity_mask = 0x4;
  block.both_edges_mask = 0x8;
  // Closing a plain handle must leave the masks alone; the close of the control handle is what
  // clears them.
  node->close(reader);
  reader = open(READ_ONLY);
  EXPECT_EQ(block_of(reader).enable_mask, 0x3u);
  node->close(control);
  SharedDeviceBlock& after = block_of(reader);
  EXPECT_EQ(after.enable_mask, 0u);
  EXPECT_EQ(after.polarity_mask, 0u);
  EXPECT_EQ(after.both_edges_mask, 0u);
  EXPECT_TRUE(sent_commands().empty()) << "nothing is sent to the module on close";
}

TEST_F(Lifecycle, RemovalFailsNewRequestsAndDeletesTheDeviceAtLastClose) {
  kio::File* file = open(READ_WRITE);
  node->remove();
  EXPECT_EQ(call(file, IOCTL_DAQ_GET_DRIVER_VERSION, {}, 11).status, STATUS_NO_SUCH_DEVICE);
  kio::File* late = nullptr;
  EXPECT_EQ(node->open(app, READ_ONLY, &late), STATUS_NO_SUCH_DEVICE);
  // The open handle keeps the device object alive after removal. Its close must still work then,
  // since that drops both the mapping and the object.
  EXPECT_NE(node->device(), nullptr);
  node->close(file);
  EXPECT_EQ(node->device(), nullptr);
  EXPECT_EQ(app.live_mappings(), 0);
}

}  // namespace
