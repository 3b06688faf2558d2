// Loads one shared library with every symbol bound at once and nothing else
// loaded beside it; exit 0 when it loaded, 1 (with the loader's reason) when not.
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: load_alone LIBRARY\n");
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  dlclose(library);
  return 0;
}
