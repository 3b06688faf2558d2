// A program that keeps a library loaded: it loads argv[1], says "loaded" on
// standard output, and holds it until the file argv[2] appears (at most 60 s).
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  std::printf("loaded\n");
  std::fflush(stdout);
  for (int i = 0; i < 6000 && access(argv[2], F_OK) != 0; ++i) usleep(10000);
  dlclose(library);
  return 0;
}
