/*
 * Looks models up in one constant table by linear search; the searches by name and product_id
 * return null on a miss, the one by id_product returns the first row.
 */
#include "common/models.h"

#include <array>

namespace {
constexpr std::array<ModelInfo, 6> kModels{{
    {0x7210, "MXR-7210", 0x823, 2, 2, 2, 2},
    {0x7220, "MXR-7220", 0x824, 2, 1, 2, 2},
    {0x7230, "MXR-7230", 0x825, 1, 1, 1, 1},
    {0x7240, "MXR-7240", 0x827, 4, 2, 4, 4},
    {0x7250, "MXR-7250", 0x828, 4, 4, 4, 4},
    {0x7260, "MXR-7260", 0x829, 2, 2, 2, 2},
}};
}  // namespace

std::span<const ModelInfo> model_table() { return kModels; }

const ModelInfo& model_for_id_product(std::uint16_t id_product) {
  for (const auto& m : kModels)
    if (m.id_product == id_product) return m;
  // An unknown id such as 0x1234 yields MXR-7210, so a caller must compare id_product to notice.
  return kModels[0];
}

const ModelInfo* find_model_by_name(std::string_view name) {
  for (const auto& m : kModels)
    if (name == m.name) return &m;
  return nullptr;
}

const ModelInfo* find_model_by_product_id(std::uint32_t product_id) {
  for (const auto& m : kModels)
    if (m.product_id == product_id) return &m;
  return nullptr;
}
