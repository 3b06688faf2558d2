// Shared by the build-time generators: a text as a C string literal, with every
// byte outside printable ASCII written as an octal escape so no compiler or
// source encoding can change it.
#pragma once
#include <cstdio>
#include <string>

inline std::string c_literal(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char octal[8];
      std::snprintf(octal, sizeof octal, "\\%03o", c);
      out += octal;
    }
  }
  return out + "\"";
}
