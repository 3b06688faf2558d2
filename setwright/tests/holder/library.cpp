// A library for the holder to load: any shared object a program maps.
extern "C" int setwright_test_library_mark() { return 7210; }
