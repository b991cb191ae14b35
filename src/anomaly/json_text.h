// Pieces of JSON text for what the daemon hands to programs it runs: values read from the
// database are copied in as strings or numbers that no reader can take for structure.
#pragma once

#include <cstddef>
#include <string>

// Appends `text` (`length` bytes, any bytes) as a JSON string with its quotes. Quotes, backslashes
// and control characters are escaped; bytes that are not well-formed UTF-8 become U+FFFD, so the
// result is always valid JSON in UTF-8.
void json_append_string(std::string& out, const char* text, size_t length);
void json_append_string(std::string& out, const std::string& text);

// True when `text` is a JSON number as it stands (optional minus, digits without a leading zero,
// fraction, exponent).
bool json_is_number(const char* text);

// Appends a database value: nullptr as null, a number as it stands when `numeric` and it is one,
// everything else as a string.
void json_append_value(std::string& out, const char* text, bool numeric);
