// The anomalies exclusion list: rules from x_na_ign that keep matching findings out of x_na_an.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "anomaly/detector_common.h"
#include "core/helpers.h"

namespace {

// Entries handed to the tree must come from malloc, as in exclusions_reload, since they are
// released with free.
void release_exclusion(void* item) {
  free(item);
}

// "address" or "address/length" of IPv6; the address is kept as given, matching compares the
// leading `length` bits only.
bool parse_prefix6(const char* text, uint8_t net[16], uint8_t* length) {
  // A text with more address characters than fit here is refused before the copy, which leaves
  // room for the terminator.
  char address[INET6_ADDRSTRLEN + 8];
  const char* slash = strchr(text, '/');
  const size_t n = slash != nullptr ? static_cast<size_t>(slash - text) : strlen(text);
  if (n >= sizeof address) return false;
  memcpy(address, text, n);
  address[n] = '\0';
  if (inet_pton(AF_INET6, address, net) != 1) return false;
  *length = 128;
  if (slash != nullptr) {
    char* end = nullptr;
    const long bits = strtol(slash + 1, &end, 10);
    // Refuses an empty length ("/"), trailing characters ("/64x") and anything outside 0 to 128.
    if (end == slash + 1 || *end != '\0' || bits < 0 || bits > 128) return false;
    *length = static_cast<uint8_t>(bits);
  }
  return true;
}

// Compares whole bytes first, then the leading bits of the next byte. A length of 61 gives 7 bytes
// and 5 bits, so the mask is 0xf8. Length 128 returns before the mask step, which would otherwise
// read past the 16 bytes; length 0 matches every address.
bool in_prefix6(const uint8_t address[16], const uint8_t net[16], int length) {
  const int bytes = length / 8;
  if (memcmp(address, net, static_cast<size_t>(bytes)) != 0) return false;
  const int bits = length % 8;
  if (bits == 0) return true;
  const auto mask = static_cast<uint8_t>(0xff << (8 - bits));
  return (address[bytes] & mask) == (net[bytes] & mask);
}

}  // namespace

avltree* exclusion_list_create() {
  return avltree_create(nullptr, avl_cmp_u32, release_exclusion);
}

AnomalyExclusion exclusion_from_texts(const char* const texts[8]) {
  AnomalyExclusion e{};
  e.id = static_cast<uint32_t>(field_to_int64(texts[0]));
  for (int i = 0; i < 7; ++i) {
    const char* text = texts[1 + i];
    if (text != nullptr && text[0] == '*') {
      e.wildcard[i] = 1;
    } else if ((i == 4 || i == 6) && text != nullptr && strchr(text, ':') != nullptr) {
      const int h = i == 4 ? 0 : 1;
      // A text that does not parse marks the host as matching nothing, so a mistyped rule does not
      // turn into one for the number 0.
      e.form[h] = parse_prefix6(text, e.net6[h], &e.prefix6[h]) ? kExcludePrefix6 : kExcludeNothing;
    } else {
      e.value[i] = static_cast<uint32_t>(field_to_int64(text));
    }
  }
  return e;
}

bool exclusion_matches(avltree* exclusions, const PendingAnomaly& a) {
  // The order must stay that of texts[1] to texts[7] in exclusion_from_texts, because index i
  // pairs the two.
  const uint32_t fields[7] = {a.cid, a.na, a.nas, a.srct, a.src, a.dstt, a.dst};
  AvlIterator it{};
  for (void* p = avltree_first(&it, exclusions); p != nullptr; p = avltree_next(&it)) {
    const auto* e = static_cast<const AnomalyExclusion*>(p);
    bool all = true;
    for (int i = 0; i < 7 && all; ++i) {
      if (e->wildcard[i] != 0) continue;
      if (i == 4 || i == 6) {
        const int h = i == 4 ? 0 : 1;
        const bool host6 = (h == 0 ? a.srct : a.dstt) == kHostIpv6;
        if (e->form[h] == kExcludePrefix6) {
          all = host6 && in_prefix6(h == 0 ? a.src6 : a.dst6, e->net6[h], e->prefix6[h]);
          continue;
        }
        // An IPv6 finding can carry 0 in its numeric host field, as those of the fast path do, so
        // a numeric rule must not be compared with it.
        if (e->form[h] == kExcludeNothing || host6) {
          all = false;
          continue;
        }
      }
      all = e->value[i] == fields[i];
    }
    if (all) return true;
  }
  return false;
}

void exclusions_reload(int unit_id, int id_db) {
  DbSession** session = anomaly_session();
  avltree* list = anomaly_exclusions();
  if (session == nullptr || *session == nullptr || list == nullptr) return;
  char sql[320];
  snprintf(sql, sizeof sql,
           "SELECT a.id,a.cid,a.na,a.nas,a.srct,a.src,a.dstt,a.dst,a.et from x_na_ign a, x_coll c WHERE "
           "a.cid='*' OR (c.id=a.cid AND c.id_unit=%d AND c.id_db=%d AND c.enabled=1)",
           unit_id, id_db);
  MYSQL_RES* result = db_select(session, sql, 1);
  if (result == nullptr) return;
  if (db_errno(session) != 0) {
    db_free_result(result);
    return;
  }
  // Cleared only once the query has succeeded, so a failed reload keeps the previous rules in
  // force.
  avltree_clear(list);
  const auto now = static_cast<int64_t>(time(nullptr));
  while (MYSQL_ROW row = db_fetch_row(result)) {
    const int64_t et = field_to_int64(row[8]);
    // An end time of 0 never expires; any other expires in the very second it names.
    if (et != 0 && now >= et) {
      // The id goes back as the number it converts to, never as the raw text.
      char del[96];
      snprintf(del, sizeof del, "DELETE FROM x_na_ign WHERE id='%llu'",
               static_cast<unsigned long long>(static_cast<uint32_t>(field_to_int64(row[0]))));
      db_query(session, del, 1);
      continue;
    }
    const char* texts[8] = {row[0], row[1], row[2], row[3], row[4], row[5], row[6], row[7]};
    auto* e = static_cast<AnomalyExclusion*>(malloc(sizeof(AnomalyExclusion)));
    if (e == nullptr) continue;
    *e = exclusion_from_texts(texts);
    // The query pairs a rule whose cid is '*' with every row of x_coll, so one id can arrive
    // several times. An entry the tree does not take still belongs to this loop and is freed here.
    if (avltree_insert(list, e) != 0) free(e);
  }
  db_free_result(result);
}
