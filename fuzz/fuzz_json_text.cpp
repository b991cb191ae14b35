// The JSON strings of the incident hook's input, from any bytes: always one well-formed string
// whose content reads back as the input wherever the input was UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "anomaly/json_text.h"

namespace {

// Decodes one JSON string (quotes included) as RFC 8259 reads it; false when it is not one.
bool decode(const std::string& json, std::string* out) {
  if (json.size() < 2 || json.front() != '"' || json.back() != '"') return false;
  for (size_t i = 1; i + 1 < json.size(); ++i) {
    const auto c = static_cast<unsigned char>(json[i]);
    if (c == '"' || c < 0x20) return false;
    if (c != '\\') {
      *out += static_cast<char>(c);
      continue;
    }
    if (++i + 1 >= json.size()) return false;
    switch (json[i]) {
      case '"':
        *out += '"';
        break;
      case '\\':
        *out += '\\';
        break;
      case '/':
        *out += '/';
        break;
      case 'n':
        *out += '\n';
        break;
      case 'r':
        *out += '\r';
        break;
      case 't':
        *out += '\t';
        break;
      case 'b':
        *out += '\b';
        break;
      case 'f':
        *out += '\f';
        break;
      case 'u': {
        if (i + 5 >= json.size()) return false;
        const unsigned long code = strtoul(json.substr(i + 1, 4).c_str(), nullptr, 16);
        if (code >= 0x80) return false;  // the writer only escapes single bytes
        *out += static_cast<char>(code);
        i += 4;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// Strict UTF-8, written apart from the code under test: true when every sequence is well formed.
bool utf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80                 ? 1
               : c >= 0xC2 && c <= 0xDF ? 2
               : c >= 0xE0 && c <= 0xEF ? 3
               : c >= 0xF0 && c <= 0xF4 ? 4
                                        : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t code = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      code = code << 6 | (d & 0x3F);
    }
    if ((n == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
        (n == 4 && (code < 0x10000 || code > 0x10FFFF)))
      return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  std::string json;
  json_append_string(json, in);
  std::string back;
  if (!decode(json, &back) || !utf8(json)) abort();
  if (utf8(in) && back != in) abort();
  return 0;
}
