// The anomalies exclusion list: rules from x_na_ign that keep matching findings out of x_na_an.
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "anomaly/detector_common.h"
#include "core/helpers.h"

namespace {

void release_exclusion(void* item) {
  free(item);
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
    } else {
      e.value[i] = static_cast<uint32_t>(field_to_int64(text));
    }
  }
  return e;
}

bool exclusion_matches(avltree* exclusions, const PendingAnomaly& a) {
  const uint32_t fields[7] = {a.cid, a.na, a.nas, a.srct, a.src, a.dstt, a.dst};
  AvlIterator it{};
  for (void* p = avltree_first(&it, exclusions); p != nullptr; p = avltree_next(&it)) {
    const auto* e = static_cast<const AnomalyExclusion*>(p);
    bool all = true;
    for (int i = 0; i < 7 && all; ++i) all = e->wildcard[i] != 0 || e->value[i] == fields[i];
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
  avltree_clear(list);
  const auto now = static_cast<int64_t>(time(nullptr));
  while (MYSQL_ROW row = db_fetch_row(result)) {
    const int64_t et = field_to_int64(row[8]);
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
    if (avltree_insert(list, e) != 0) free(e);
  }
  db_free_result(result);
}
