// zeldaq-sparkplug: the Sparkplug B edge node of one machine root's modules.
#include <signal.h>

#include <cstdio>
#include <iostream>

#include "common/version.h"
#include "config.h"
#include "runner.h"
#include "zeldaq_plant.h"

// Exit status is 2 for a command line or configuration error, 1 when the credentials or key file
// is refused, otherwise what run() returns. Help and version are answered before the configuration
// is checked, so they need no usable one.
int main(int argc, char** argv) {
  spark::Invocation invocation;
  const std::string wrong = spark::parse_command_line(argc, argv, invocation);
  if (!wrong.empty()) {
    std::cerr << "zeldaq-sparkplug: " << wrong << "\n" << spark::USAGE << "\n";
    return 2;
  }
  if (invocation.help) {
    std::cout << spark::USAGE << "\n" << spark::HELP;
    return 0;
  }
  if (invocation.version) {
    std::cout << "zeldaq-sparkplug " << ZEL_PACKAGE_VERSION << "\n";
    return 0;
  }
  const spark::Config& config = invocation.config;
  if (const std::string why = spark::check_config(config); !why.empty()) {
    std::cerr << "zeldaq-sparkplug: " << why << "\n" << spark::USAGE << "\n";
    return 2;
  }
  spark::Credentials credentials;
  if (!config.credentials_file.empty()) {
    if (const std::string why = spark::read_credentials(config.credentials_file, credentials); !why.empty()) {
      std::cerr << "zeldaq-sparkplug: " << why << "\n";
      return 1;
    }
  }
  if (!config.key_file.empty()) {
    if (const std::string why = spark::check_secret_file(config.key_file); !why.empty()) {
      std::cerr << "zeldaq-sparkplug: " << why << "\n";
      return 1;
    }
  }
  // The stop signals are read from a descriptor in the loop: blocked before
  // any library starts a thread.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // Threads inherit this mask, and the signalfd in run() receives these signals only while they
  // are blocked. Unblocked, SIGTERM would end the process at once, without the orderly NDEATH.
  sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
  // A write to a socket the broker has closed then fails with an error instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);

  spark::ZeldaqPlant plant(config.root);
  // Null credentials mean that no username or password is set on the client.
  return spark::run(config, config.credentials_file.empty() ? nullptr : &credentials, plant);
}
