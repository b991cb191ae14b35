/*
 * Turns arbitrary bytes and database text into pieces of JSON, appended to the caller's string.
 * json_append_value() copies a text unquoted only when json_is_number() accepts all of it; other
 * non-null text goes through json_append_string(), which relies on utf8_sequence() for what it may
 * copy unescaped. No state is kept between calls, and the caller writes the punctuation around the
 * values.
 */
#include "anomaly/json_text.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Length of the well-formed UTF-8 sequence at `p` (at most `left` bytes), 0 when it is not one:
// overlong forms, surrogates and code points above U+10FFFF are refused like stray bytes.
size_t utf8_sequence(const unsigned char* p, size_t left) {
  // Reads a byte before looking at `left`, so the caller must have at least one.
  const unsigned char c = p[0];
  size_t length;
  uint32_t min;
  uint32_t code;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    length = 2;
    // The smallest code point that needs this length; a lower result is an overlong form.
    min = 0x80;
    code = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    length = 3;
    min = 0x800;
    code = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    length = 4;
    min = 0x10000;
    code = c & 0x07;
  } else {
    return 0;
  }
  // Must precede the loop, which reads up to p[length - 1].
  if (length > left) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    code = (code << 6) | (p[i] & 0x3F);
  }
  // C0 AF decodes to 0x2F, below 0x80, and ED A0 80 to the surrogate 0xD800: both are refused.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

void json_append_string(std::string& out, const char* text, size_t length) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  out += '"';
  size_t i = 0;
  while (i < length) {
    const unsigned char c = p[i];
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
      ++i;
      continue;
    }
    const size_t sequence = utf8_sequence(p + i, length - i);
    if (sequence == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a valid character right after a bad byte survives; a
      // truncated E2 82 gives two replacements.
      ++i;
      continue;
    }
    out.append(text + i, sequence);
    i += sequence;
  }
  out += '"';
}

void json_append_string(std::string& out, const std::string& text) {
  json_append_string(out, text.data(), text.size());
}

bool json_is_number(const char* text) {
  if (text == nullptr) return false;
  const char* p = text;
  if (*p == '-') ++p;
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    while (*p >= '0' && *p <= '9') ++p;
  } else {
    return false;
  }
  if (*p == '.') {
    ++p;
    if (!(*p >= '0' && *p <= '9')) return false;
    while (*p >= '0' && *p <= '9') ++p;
  }
  if (*p == 'e' || *p == 'E') {
    ++p;
    if (*p == '+' || *p == '-') ++p;
    if (!(*p >= '0' && *p <= '9')) return false;
    while (*p >= '0' && *p <= '9') ++p;
  }
  // The whole text must be used up: in "01" the 1 is left over after the 0, so it is no number.
  return *p == '\0';
}

void json_append_value(std::string& out, const char* text, bool numeric) {
  if (text == nullptr) {
    out += "null";
  } else if (numeric && json_is_number(text)) {
    out += text;
  } else {
    json_append_string(out, text, strlen(text));
  }
}
