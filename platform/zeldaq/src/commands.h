// The commands of zeldaq. Each returns the exit status: 0 success, 1 failure
// (reported on standard error as "zeldaq: what: why").
#pragma once
#include <string>
#include <vector>

int fail(const std::string& what, const std::string& why);

int run_devices(const std::string& root);
int run_configure(const std::string& root);
int run_sim(const std::string& root, const std::vector<std::string>& args);
