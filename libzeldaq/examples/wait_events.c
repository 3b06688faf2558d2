/* Waits for the edges of input lines and prints each event, from a poll()
 * loop on the watch's descriptor.
 *
 *   wait_events DEVICE LINE... [-n COUNT] [-t SECONDS]
 *
 * A LINE is port * 8 + bit (0 to 31). It ends after COUNT events (default 1)
 * or when SECONDS pass without one (default 10). The machine root is
 * ZELDAQ_ROOT, else the default. Build:
 *   cc wait_events.c $(pkg-config --cflags --libs zeldaq) -o wait_events */
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zeldaq/zeldaq.h>

static int fail(uint32_t number, zeldaq_status status) {
  fprintf(stderr, "device %u: %s (0x%08X)\n", number, zeldaq_strerror(status), status);
  return 1;
}

int main(int argc, char** argv) {
  uint32_t lines[32];
  size_t line_count = 0;
  long wanted = 1, seconds = 10;
  for (int i = 2; i < argc; ++i) {
    if ((strcmp(argv[i], "-n") == 0 || strcmp(argv[i], "-t") == 0) && i + 1 < argc) {
      *(argv[i][1] == 'n' ? &wanted : &seconds) = strtol(argv[i + 1], NULL, 0);
      ++i;
    } else if (line_count < 32) {
      lines[line_count++] = (uint32_t)strtoul(argv[i], NULL, 0);
    }
  }
  if (argc < 3 || line_count == 0 || wanted < 1 || seconds < 1) {
    fprintf(stderr, "usage: %s DEVICE LINE... [-n COUNT] [-t SECONDS]\n", argv[0]);
    return 2;
  }
  const uint32_t number = (uint32_t)strtoul(argv[1], NULL, 0);
  zeldaq_device* device = NULL;
  zeldaq_watch* watch = NULL;
  zeldaq_status status = zeldaq_open(NULL, number, ZELDAQ_OPEN_CONTROL, &device);
  if (status != ZELDAQ_OK) return fail(number, status);
  status = zeldaq_watch_lines(device, lines, line_count, ZELDAQ_EDGE_BOTH, &watch);
  if (status != ZELDAQ_OK) {
    zeldaq_close(device);
    return fail(number, status);
  }
  printf("watching %zu line(s)\n", line_count);
  fflush(stdout);
  long seen = 0;
  while (seen < wanted && status == ZELDAQ_OK) {
    struct pollfd p = {zeldaq_watch_fd(watch), POLLIN, 0};
    if (poll(&p, 1, (int)(seconds * 1000)) == 0) break;
    zeldaq_event events[8];
    size_t count = 0;
    status = zeldaq_watch_wait(watch, 0, events, 8, &count);
    for (size_t e = 0; e < count && seen < wanted; ++e, ++seen)
      printf("line %u.%u %s in0=0x%02X%s\n", events[e].line / 8, events[e].line % 8,
             events[e].edge == ZELDAQ_EDGE_RISING ? "rising" : "falling", events[e].ports[0],
             events[e].coalesced ? " (coalesced)" : "");
    fflush(stdout);
  }
  zeldaq_watch_close(watch);
  zeldaq_close(device);
  if (status != ZELDAQ_OK) return fail(number, status);
  printf("%ld event(s)\n", seen);
  return seen == wanted ? 0 : 1;
}
