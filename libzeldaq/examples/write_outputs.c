/* Writes output ports from the first one on, then reads them back.
 *
 *   write_outputs DEVICE VALUE...
 *
 * Each VALUE is 0 to 255 (decimal or 0x..). The machine root is ZELDAQ_ROOT,
 * else the default. Build:
 *   cc write_outputs.c $(pkg-config --cflags --libs zeldaq) -o write_outputs */
#include <stdio.h>
#include <stdlib.h>

#include <zeldaq/zeldaq.h>

int main(int argc, char** argv) {
  if (argc < 3 || argc > 6) {
    fprintf(stderr, "usage: %s DEVICE VALUE... (one to four values)\n", argv[0]);
    return 2;
  }
  const uint32_t number = (uint32_t)strtoul(argv[1], NULL, 0);
  uint8_t values[4];
  const uint32_t count = (uint32_t)(argc - 2);
  for (uint32_t i = 0; i < count; ++i) {
    char* end = NULL;
    const unsigned long v = strtoul(argv[2 + i], &end, 0);
    if (*argv[2 + i] == '\0' || *end != '\0' || v > 255) {
      fprintf(stderr, "%s: a value is 0 to 255: %s\n", argv[0], argv[2 + i]);
      return 2;
    }
    values[i] = (uint8_t)v;
  }
  zeldaq_device* device = NULL;
  zeldaq_status status = zeldaq_open(NULL, number, ZELDAQ_OPEN_CONTROL, &device);
  if (status == ZELDAQ_OK) status = zeldaq_write_outputs(device, 0, count, values);
  uint8_t back[4] = {0};
  /* A range cut to the model's ports is a warning: what was written is read back. */
  if (status == ZELDAQ_OK || status == ZELDAQ_W_RANGE_ADJUSTED) status = zeldaq_read_outputs(device, 0, count, back);
  if (status == ZELDAQ_OK || status == ZELDAQ_W_RANGE_ADJUSTED) {
    printf("device %u:", number);
    for (uint32_t p = 0; p < count; ++p) printf(" out%u=0x%02X", p, back[p]);
    printf("%s\n", status == ZELDAQ_W_RANGE_ADJUSTED ? " (range cut to the model's ports)" : "");
    status = ZELDAQ_OK;
  } else {
    fprintf(stderr, "device %u: %s (0x%08X)\n", number, zeldaq_strerror(status), status);
  }
  zeldaq_close(device);
  return status == ZELDAQ_OK ? 0 : 1;
}
