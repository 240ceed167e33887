// Texts from the fixed-size character fields of the FTDI libraries.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace daq::ftdi {

// The bytes before the first NUL (or the whole field), still raw.
std::string_view field_bytes(const char* field, std::size_t size);

// Those bytes as UTF-8, each invalid byte replaced by U+FFFD.
std::string field_text(const char* field, std::size_t size);

}  // namespace daq::ftdi
