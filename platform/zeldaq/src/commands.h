// The commands of zeldaq. Each returns its exit status (cli::EXIT_*).
#pragma once
#include "cli.h"

int run_list(const cli::Invocation& inv);
int run_configure(const cli::Invocation& inv);
int run_info(const cli::Invocation& inv);
int run_get(const cli::Invocation& inv);
int run_set(const cli::Invocation& inv);
int run_toggle(const cli::Invocation& inv);
int run_pulse(const cli::Invocation& inv);
int run_monitor(const cli::Invocation& inv);
int run_firmware(const cli::Invocation& inv);
int run_firmware_page(const cli::Invocation& inv);
int run_panel(const cli::Invocation& inv);
int run_sim(const cli::Invocation& inv);
