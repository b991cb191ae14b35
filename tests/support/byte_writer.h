// Big-endian writers for the datagrams, messages and records that tests build by hand: NetFlow,
// IPFIX and sFlow put every field in network order, so tests write them the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace test_support {

// Appends `v` to the end of `out` (a byte vector or a std::string).
template <typename Out>
void put16(Out& out, uint32_t v) {
  out.push_back(static_cast<typename Out::value_type>(v >> 8));
  out.push_back(static_cast<typename Out::value_type>(v));
}
template <typename Out>
void put32(Out& out, uint32_t v) {
  put16(out, v >> 16);
  put16(out, v);
}

// A growing buffer whose writers chain; `Self` is the class built on it, so that its own steps
// (a message's sets, say) chain with these.
template <typename Self>
class ByteWriter {
 public:
  Self& u8(uint32_t v) {
    b_.push_back(static_cast<uint8_t>(v));
    return self();
  }
  Self& u16(uint32_t v) { return u8(v >> 8).u8(v); }
  Self& u32(uint32_t v) { return u16(v >> 16).u16(v); }
  Self& u64(uint64_t v) { return u32(static_cast<uint32_t>(v >> 32)).u32(static_cast<uint32_t>(v)); }
  // A value of `length` bytes (1, 2, 4 or 8).
  Self& value(uint64_t v, uint32_t length) {
    for (uint32_t i = length; i-- > 0;) u8(static_cast<uint32_t>(v >> (8 * i)));
    return self();
  }
  Self& fill(size_t n, uint8_t v = 0) {
    b_.insert(b_.end(), n, v);
    return self();
  }
  Self& append(const ByteWriter& o) {
    b_.insert(b_.end(), o.b_.begin(), o.b_.end());
    return self();
  }
  // Zero bytes up to the next multiple of four (sFlow's XDR padding).
  Self& pad4() { return fill((4 - b_.size() % 4) % 4); }
  // Overwrites the two bytes at `at`: a length known only once what follows it is written.
  void put16(size_t at, uint32_t v) {
    b_[at] = static_cast<uint8_t>(v >> 8);
    b_[at + 1] = static_cast<uint8_t>(v);
  }
  size_t size() const { return b_.size(); }
  const uint8_t* data() const { return b_.data(); }
  uint8_t& operator[](size_t i) { return b_[i]; }
  const std::vector<uint8_t>& buffer() const { return b_; }

 private:
  Self& self() { return static_cast<Self&>(*this); }
  std::vector<uint8_t> b_;
};

// A datagram built field by field.
class Bytes : public ByteWriter<Bytes> {};

}  // namespace test_support
