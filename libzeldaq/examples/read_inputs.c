/* Reads every input port of a device once and prints them.
 *
 *   read_inputs DEVICE
 *
 * The machine root is ZELDAQ_ROOT, else the default. Build:
 *   cc read_inputs.c $(pkg-config --cflags --libs zeldaq) -o read_inputs */
#include <stdio.h>
#include <stdlib.h>

#include <zeldaq/zeldaq.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s DEVICE\n", argv[0]);
    return 2;
  }
  const uint32_t number = (uint32_t)strtoul(argv[1], NULL, 0);
  zeldaq_device* device = NULL;
  zeldaq_status status = zeldaq_open(NULL, number, ZELDAQ_OPEN_CONTROL, &device);
  if (status != ZELDAQ_OK) {
    fprintf(stderr, "device %u: %s (0x%08X)\n", number, zeldaq_strerror(status), status);
    return 1;
  }
  zeldaq_info info;
  uint8_t ports[4] = {0};
  status = zeldaq_get_info(device, &info);
  if (status == ZELDAQ_OK) status = zeldaq_read_inputs(device, 0, info.input_ports, ports);
  if (status == ZELDAQ_OK) {
    printf("device %u (%s %s):", number, info.model, info.serial);
    for (uint32_t p = 0; p < info.input_ports; ++p) printf(" in%u=0x%02X", p, ports[p]);
    printf("\n");
  } else {
    fprintf(stderr, "device %u: %s (0x%08X)\n", number, zeldaq_strerror(status), status);
  }
  zeldaq_close(device);
  return status == ZELDAQ_OK ? 0 : 1;
}
