/*
 * Keeps the in-memory set of collectors in step with the enabled rows of x_coll for this unit and
 * database. Each reload stamps the collectors it finds, updating known ones and building new ones,
 * then drops those left with an older stamp. The tree, its count and the exit flag live in g_data,
 * so the tree and g_data.write_rows must be set before the first reload. A failed creation, or a
 * reload that ends with no collectors, requests process exit.
 */
#include "store/collector_store.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "core/child.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/settings.h"
#include "store/data_process.h"
#include "store/insert_streams.h"

DataProcessState g_data;

namespace {

// The format columns of the collector query, in the order their defaults are checked.
struct FormatColumn {
  int field;  // column of the result row
  TableKind kind;
  const char* missing;  // level-3 message when the format is NULL or empty
  const char* store;    // statement that writes the normalised default back
};

// Entry 0 must stay hourly, because create_collector handles it apart from the other three. The
// field numbers follow the SELECT order in reload_collectors, where column 0 is the id.
constexpr FormatColumn kFormats[4] = {
    {1, kTableHourly, "non-specified hourly format for collector %d",
     "UPDATE x_coll SET fh='%s' WHERE id='%u'"},
    {2, kTableDaily, "non-specified daily format for collector %d",
     "UPDATE x_coll SET fd='%s' WHERE id='%u'"},
    {3, kTableWeekly, "non-specified weekly format for collector %d",
     "UPDATE x_coll SET fw='%s' WHERE id='%u'"},
    {4, kTableMonthly, "non-specified monthly format for collector %d",
     "UPDATE x_coll SET fm='%s' WHERE id='%u'"},
};

int32_t to_i32(const char* text) {
  return static_cast<int32_t>(field_to_int64(text));
}

// Also runs on a half-built collector: the struct is zero-allocated, so row buffers not yet
// obtained are null and free ignores them.
void collector_release(void* item) {
  auto* c = static_cast<CollectorStore*>(item);
  detectors_destroy(&c->detectors);
  for (HourSlot& slot : c->slots) {
    free(slot.rows);
    free(slot.rows6);
  }
  free(c);
}

void take_rows_estimate(CollectorStore* c) {
  char pattern[64];
  table_pattern(pattern, sizeof pattern, 'h', c->id);
  c->tables.rows_estimate = rows_estimate(g_data.flow, pattern, 5);
}

void set_layout(CollectorStore* c) {
  c->layout = column_layout(c->columns);
}

void create_failed(int32_t id, CollectorStore* c) {
  log_write(3, "error while creating collector %u", static_cast<unsigned>(id));
  if (c != nullptr) collector_release(c);
  data_process_exit(1);
}

// The collector enters the tree only once fully built, so until then each failure path must
// release it here.
void create_collector(int32_t id, MYSQL_ROW row, int32_t stamp) {
  auto* c = static_cast<CollectorStore*>(zalloc(sizeof(CollectorStore)));
  if (c == nullptr) return create_failed(id, nullptr);
  for (HourSlot& slot : c->slots) {
    slot.rows = static_cast<MinuteRow*>(zalloc(sizeof(MinuteRow) * g_data.write_rows));
    slot.rows6 = static_cast<FlowExt*>(zalloc(sizeof(FlowExt) * g_data.write_rows));
    if (slot.rows == nullptr || slot.rows6 == nullptr) return create_failed(id, c);
  }
  c->id = id;
  c->tables.cid = id;
  c->stream = insert_stream_assign();
  c->seen = stamp;
  c->ctime = to_i32(row[5]);
  c->tables.icompress = to_i32(row[6]);
  c->tables.part = to_i32(row[7]);
  if (detectors_init(&c->detectors, static_cast<uint32_t>(id)) != 0) {
    log_write(3, "error while initializing network anomalies modules for coll %u", static_cast<unsigned>(id));
    collector_release(c);
    data_process_exit(1);
    return;
  }

  // One normalised text per format, indexed like kFormats. Only the hourly call also fills the
  // table definitions and the column list that set_layout reads.
  char tokens[4][kColumnTextSize];
  select_columns(row[1], kTableHourly, c->tables.definitions, c->columns, tokens[0], nullptr, nullptr);
  for (int i = 1; i < 4; ++i) {
    select_columns(row[kFormats[i].field], kFormats[i].kind, nullptr, nullptr, tokens[i], nullptr, nullptr);
  }
  set_layout(c);
  for (int i = 0; i < 4; ++i) {
    const char* format = row[kFormats[i].field];
    if (format != nullptr && format[0] != '\0') continue;
    log_write(3, kFormats[i].missing, id);
    // The normalised text is made of the column table's own tokens.
    char sql[kColumnTextSize + 64];
    // The extra 64 bytes cover the statement around the text: 35 fixed characters, up to 10 id
    // digits and the terminator make 46.
    snprintf(sql, sizeof sql, kFormats[i].store, tokens[i], static_cast<unsigned>(id));
    db_query(&g_child.db, sql, 1);
  }
  if (avltree_insert(g_data.collectors, c) != 0) {
    log_write(3, "error while inserting collector %d", id);
    collector_release(c);
    data_process_exit(1);
    return;
  }
  if (c->tables.part != 0) take_rows_estimate(c);
  g_data.collector_count++;
}

// Formats are not read again here, so a changed fh, fd, fw or fm leaves the columns and layout of
// a live collector as they were.
void update_collector(CollectorStore* c, MYSQL_ROW row, int32_t stamp) {
  c->seen = stamp;
  c->ctime = to_i32(row[5]);
  c->tables.icompress = to_i32(row[6]);
  const int32_t part = to_i32(row[7]);
  // Compared before part is overwritten. A change from 0 to 1 takes a new rows estimate, while 1
  // to 2 keeps the old one.
  const bool partitioning_starts = c->tables.part == 0 && part != 0;
  c->tables.part = part;
  if (partitioning_starts) take_rows_estimate(c);
  detectors_configure(&c->detectors);
}

}  // namespace

// Flattens a kColumnEnd-terminated list of kFlowColumns indexes into parallel arrays, in list
// order. An empty list gives a count of 0.
ColumnLayout column_layout(const uint8_t* columns) {
  ColumnLayout l{};
  for (int i = 0; columns[i] != kColumnEnd && i < kFlowColumnCount; ++i) {
    const FlowColumn& column = kFlowColumns[columns[i]];
    l.width[l.count] = static_cast<uint8_t>(column.width);
    l.offset[l.count] = column.offset;
    l.hi_offset[l.count] = column.hi_offset;
    l.column[l.count] = columns[i];
    if (column.width == kAddress6Width) l.address6 = true;
    l.count++;
  }
  return l;
}

avltree* collector_tree_create() {
  return avltree_create(nullptr, avl_cmp_i32, collector_release);
}

CollectorStore* collector_find(int32_t id) {
  return static_cast<CollectorStore*>(avltree_find(g_data.collectors, avl_key(&id)));
}

void reload_collectors() {
  const int32_t stamp = static_cast<int32_t>(time(nullptr));
  char sql[256];
  snprintf(
      sql, sizeof sql,
      "SELECT id,fh,fd,fw,fm,ctime,icompress,part from x_coll WHERE id_unit=%d AND id_db=%d AND enabled=1",
      g_settings.unit_id, g_data.id_db);
  MYSQL_RES* result = db_select(&g_child.db, sql, 1);
  // A failed query skips the removal pass too, so the collectors already loaded stay in place.
  if (result != nullptr) {
    while (MYSQL_ROW row = db_fetch_row(result)) {
      if (row[0] == nullptr) continue;
      const auto id = static_cast<int32_t>(strtol(row[0], nullptr, 10));
      if (CollectorStore* c = collector_find(id)) {
        update_collector(c, row, stamp);
      } else {
        create_collector(id, row, stamp);
      }
      // Creating a collector may have requested exit, so the remaining rows are not processed.
      if (g_data.exiting) break;
    }
    db_free_result(result);

    // Collectors no longer listed go with their waiting rows.
    std::vector<int32_t> gone;
    AvlIterator it{};
    for (void* p = avltree_first(&it, g_data.collectors); p != nullptr; p = avltree_next(&it)) {
      auto* c = static_cast<CollectorStore*>(p);
      // With a stamp of 1000, a collector last seen at 940 was not in this result. Ids are
      // gathered first because deleting during the walk would disturb the iterator.
      if (c->seen != stamp) gone.push_back(c->id);
    }
    // A statement still on its way holds its collector.
    if (!gone.empty()) insert_streams_finish();
    for (int32_t id : gone) {
      // The count drops only when the delete succeeds, keeping it equal to the number of
      // collectors in the tree.
      if (avltree_delete(g_data.collectors, avl_key(&id)) == 0) g_data.collector_count--;
    }
  }
  if (g_data.collector_count > 0) {
    exclusions_reload(g_settings.unit_id, g_data.id_db);
    return;
  }
  log_write(3, "no collector found !!!");
  data_process_exit(1);
}
