// Free-format output records and fixed-point fields.
//
// A record is one line on standard output: one blank, then its items. Two texts in a row join
// directly; a number is preceded by one blank, and so is a text that follows a number. Integers
// take 11 columns, doubles 25 (17 significant digits).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace rt {

// One 4-byte integer as a free-format item (right-aligned in 11 columns, no leading blank).
std::string format_int(std::int32_t value);
// One double as a free-format item (25 columns, no leading blank).
std::string format_real(double value);

// Fixed-point field of 15 characters with 8 decimals. A value whose rounded form needs more than
// 15 characters is written as its shortest exact exponent form instead (right-aligned in 15
// characters when it is shorter, wider otherwise), so that a JSON reader still reads a number.
std::string fixed_field(double value);
// The number of characters of fixed_field(value), without writing it.
std::size_t fixed_field_width(double value);
// The most characters that one fixed field takes.
inline constexpr std::size_t fixed_field_max = 32;
// Writes the field at out (room for fixed_field_max characters) and returns its end.
char* write_fixed_field(char* out, double value);
// Appends fixed_field(value) to out without a temporary string.
void append_fixed_field(std::string& out, double value);

// A double as printf's "%.17g" writes it: how messages name a value exactly.
std::string g17(double value);
// A double rounded to a whole number as printf's "%.0f" writes it: counts beyond every integer type.
std::string whole(double value);

class Record {
public:
    Record() : line_(" ") {}
    Record& operator<<(std::string_view text);
    Record& operator<<(const char* text) { return *this << std::string_view(text); }
    Record& operator<<(const std::string& text) { return *this << std::string_view(text); }
    Record& operator<<(std::int32_t value);
    Record& operator<<(double value);
    Record& operator<<(std::span<const double> values);
    const std::string& str() const { return line_; }
    // Writes the record and a line end to standard output.
    void print() const;

private:
    std::string line_;
    bool after_number_ = false;
};

// Writes a line exactly as given (no leading blank) to standard output.
void print_line(std::string_view line);

// The line of a record made of the given items.
template <typename... Items>
std::string record(const Items&... items) {
    Record r;
    (r << ... << items);
    return r.str();
}

// Prints a record made of the given items.
template <typename... Items>
void print_record(const Items&... items) {
    print_line(record(items...));
}

}  // namespace rt
