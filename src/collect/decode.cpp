#include "collect/decode.h"

#include "collect/decode_fixed.h"
#include "collect/process_flow.h"

DecodeFn decoder_for_version(uint32_t version) {
  switch (version) {
    case 1:
      return decode_v1;
    case 5:
      return decode_v5;
    case 6:
      return decode_v6;
    case 7:
      return decode_v7;
    case 9:
      return decode_v9;
    default:
      return nullptr;
  }
}

int decode_datagram(WorkerCollector* c) {
  if (c->data == nullptr || c->length < kMinDatagramLength) return kDecodeTooShort;
  DecodeFn decode = decoder_for_version(decode_detail::be16(c->data));
  if (decode == nullptr) return kDecodeUnsupportedVersion;
  return decode(c, process_flow);
}
