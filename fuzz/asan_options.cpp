// Linked into the libFuzzer builds of the targets only.
//
// A freed block waits in AddressSanitizer's quarantine before its memory is
// handed out again, which is what lets a use after free be caught. The
// default quarantine (256 MB) outlasts thousands of inputs, so every input
// allocates memory the process has never touched and pays a page fault and a
// cleared page for each of its pages; a smaller one still holds every block
// freed in the last several inputs, far more than one input frees.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=32"; }
