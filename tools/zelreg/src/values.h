// How zelreg writes value data on the command line and in its listings.
#pragma once
#include <optional>
#include <string>

#include "win32/types.h"

// "REG_SZ" ... for the known types; "0x%X" of the number for others.
std::string type_name(DWORD type);
// The type named by a /t argument (case-insensitive), if it is one zelreg writes.
std::optional<DWORD> parse_type(const std::string& name);

// The bytes stored for /d `text` of `type`; nullopt when the text is not valid
// for the type (a DWORD that is not a decimal or 0x-hexadecimal number below
// 2^32, binary data that is not pairs of hexadecimal digits).
// `separator` splits REG_MULTI_SZ text into its strings.
std::optional<std::string> parse_data(DWORD type, const std::string& text, const std::string& separator);

// The data as a listing shows it; `separator` joins REG_MULTI_SZ strings.
std::string format_data(DWORD type, const std::string& bytes, const std::string& separator);
