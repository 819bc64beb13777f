// Strict reading of free-format numbers: optional sign, digits, optional point and digits,
// optional exponent with letter E or D (either case). Blanks around the number are allowed;
// anything else is malformed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace rt {

// Parses a real number; std::nullopt when the text is not a well-formed number.
std::optional<double> parse_real(std::string_view text);
// Parses a 4-byte integer (optional sign and digits); std::nullopt when malformed or out of range.
std::optional<std::int32_t> parse_int(std::string_view text);

// As above, but a malformed text is a run-time error (status 2) whose message names the text
// and what was being read.
double read_real(std::string_view text, std::string_view what);
std::int32_t read_int(std::string_view text, std::string_view what);

}  // namespace rt
