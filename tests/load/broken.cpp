// Uses a function that no library it declares provides.
int zel_load_test_missing_function();

int zel_load_test_use() { return zel_load_test_missing_function(); }
