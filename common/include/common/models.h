// The family's models, chosen by the idProduct of the USB device descriptor.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>

inline constexpr std::uint16_t ZEL_USB_VENDOR_ID = 0x2E7B;

struct ModelInfo {
  std::uint16_t id_product;
  const char* name;
  std::uint32_t product_id;
  std::uint8_t input_ports;
  std::uint8_t output_ports;
  std::uint8_t interrupt_ports;
  std::uint8_t pattern_ports;
};

std::span<const ModelInfo> model_table();
// The model of an idProduct; one outside the table is treated as the MXR-7210.
const ModelInfo& model_for_id_product(std::uint16_t id_product);
// Exact lookups, nullptr when nothing matches.
const ModelInfo* find_model_by_name(std::string_view name);
const ModelInfo* find_model_by_product_id(std::uint32_t product_id);
