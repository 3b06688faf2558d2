// The device side over the framework library's C API.
#pragma once
#include <string>

#include "plant.h"

struct zeldaq_changes;

namespace spark {

class ZeldaqPlant : public Plant {
 public:
  explicit ZeldaqPlant(std::string root) : root_(std::move(root)) {}
  ~ZeldaqPlant() override;
  ZeldaqPlant(const ZeldaqPlant&) = delete;
  ZeldaqPlant& operator=(const ZeldaqPlant&) = delete;

  int changes_fd() const override;
  Status take_changes(std::vector<Change>& changes) override;
  Status list(std::vector<Listed>& modules) override;
  Status open(const std::string& serial, std::unique_ptr<Module>& module) override;
  std::string describe(Status status) const override;

 private:
  const char* root() const { return root_.empty() ? nullptr : root_.c_str(); }
  Status follow();

  std::string root_;
  zeldaq_changes* changes_ = nullptr;
};

// Events taken in one go from a module: bursts come out as one batch.
inline constexpr std::size_t EVENT_BATCH = 256;

}  // namespace spark
