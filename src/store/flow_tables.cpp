/*
 * Holds the table of flow columns, builds the SQL texts for flow tables from it, and moves a
 * collector's three hourly tables along with the hour. select_columns turns a format into
 * definitions and column numbers. switch_hourly_tables expects tables->hour to be set and calls
 * create_hourly_table for each slot, which chooses partitions from the row estimate, creates the
 * table, reads the shape it really has and records it in x_table. A column's number is its place
 * in kFlowColumns and also its bit in the absent and narrow masks, so these must stay in step.
 */
#include "store/flow_tables.h"

#include <strings.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/calendar.h"
#include "core/log.h"
#include "db/table_registry.h"
#include "ring/flow_record.h"

// Width and offset come from the FlowBody member itself, so they follow a change of its type. The
// closing 0 says that the value has no separate high half.
#define VELM_COLUMN(name, definition, token, indexed, field)                          \
  FlowColumn {                                                                        \
    name, definition, token, indexed, static_cast<uint32_t>(sizeof(FlowBody::field)), \
        static_cast<uint32_t>(offsetof(FlowBody, field)), 0                           \
  }
// A 32-bit value whose high half sits apart from its low half.
#define VELM_COLUMN32(name, definition, token, field)                                    \
  FlowColumn {                                                                           \
    name, definition, token, false, 4, static_cast<uint32_t>(offsetof(FlowBody, field)), \
        static_cast<uint32_t>(offsetof(FlowBody, field##_hi))                            \
  }
// The offset counts from FlowExt, not FlowBody; kAddress6Width is the mark that tells the two
// apart. The name must be a string literal, because it is joined to the definition text.
#define VELM_COLUMN6(name, indexed, field)                                          \
  FlowColumn {                                                                      \
    name, name " varbinary(16) NOT NULL DEFAULT ''", name, indexed, kAddress6Width, \
        static_cast<uint32_t>(offsetof(FlowExt, field)), 0                          \
  }

// IPv6 addresses come last, so that every table created before keeps its column order.
constexpr FlowColumn kFlowColumns[kFlowColumnCount + 1] = {
    VELM_COLUMN("st", "st int NOT NULL", nullptr, true, st),
    VELM_COLUMN("bytes", "bytes bigint unsigned NOT NULL", nullptr, false, bytes),
    VELM_COLUMN("pck", "pck bigint unsigned NOT NULL", nullptr, false, pck),
    VELM_COLUMN("sip", "sip int unsigned NOT NULL", "sip", true, sip),
    VELM_COLUMN("dip", "dip int unsigned NOT NULL", "dip", true, dip),
    VELM_COLUMN("proto", "proto tinyint unsigned NOT NULL", "proto", true, proto),
    VELM_COLUMN("app", "app int unsigned NOT NULL", "app", true, app),
    VELM_COLUMN("sp", "sp smallint unsigned NOT NULL", "sp", false, sp),
    VELM_COLUMN("dp", "dp smallint unsigned NOT NULL", "dp", false, dp),
    VELM_COLUMN("nh", "nh int unsigned NOT NULL", "nh", false, nh),
    VELM_COLUMN32("sif", "sif int unsigned NOT NULL", "sif", sif),
    VELM_COLUMN32("dif", "dif int unsigned NOT NULL", "dif", dif),
    VELM_COLUMN("flags", "flags tinyint unsigned NOT NULL", "flags", false, flags),
    VELM_COLUMN("tos", "tos tinyint unsigned NOT NULL", "tos", false, tos),
    VELM_COLUMN32("sas", "sas int unsigned NOT NULL", "sas", sas),
    VELM_COLUMN32("das", "das int unsigned NOT NULL", "das", das),
    VELM_COLUMN("smask", "smask tinyint unsigned NOT NULL", "smask", false, smask),
    VELM_COLUMN("dmask", "dmask tinyint unsigned NOT NULL", "dmask", false, dmask),
    VELM_COLUMN("ver", "ver tinyint unsigned NOT NULL", "ver", false, ver),
    VELM_COLUMN("rt", "rt int unsigned NOT NULL", "rt", false, rt),
    VELM_COLUMN6("sip6", true, sip6),
    VELM_COLUMN6("dip6", true, dip6),
    VELM_COLUMN6("nh6", false, nh6),
    VELM_COLUMN6("rt6", false, rt6),
    FlowColumn{nullptr, nullptr, nullptr, false, 0, 0, 0},
};

#undef VELM_COLUMN32
#undef VELM_COLUMN6
#undef VELM_COLUMN

namespace {

// Every selected column with its index clause must fit the fixed texts of select_columns.
constexpr size_t longest_definitions() {
  // The 1 is for the terminating null, and each definition adds a comma. An index clause holds the
  // name twice plus 12 fixed characters: 8 for "index i_", 2 for " (" and 2 for "),".
  size_t n = 1;
  for (int i = 0; i < kFlowColumnCount; ++i) {
    n += std::char_traits<char>::length(kFlowColumns[i].definition) + 1;
    if (kFlowColumns[i].indexed) n += 2 * std::char_traits<char>::length(kFlowColumns[i].name) + 12;
  }
  return n;
}
// copy_out cuts a text that is too long without reporting it, so a new column that breaks the
// limit has to stop the build here.
static_assert(longest_definitions() <= kColumnTextSize);

// The widest option text: packed keys and 20 partitions with ten-digit bounds.
static_assert(13 + 12 + 1 + 34 + 20 * 66 + 68 < kTableOptionsSize);

// A null target means that the caller does not want this text.
void copy_out(char* out, size_t size, const std::string& text) {
  if (out == nullptr) return;
  snprintf(out, size, "%s", text.c_str());
}

void drop_last_comma(std::string& text) {
  if (!text.empty() && text.back() == ',') text.pop_back();
}

bool contains(const std::string& text, const char* word) {
  return text.find(word) != std::string::npos;
}

// Bit (1 << column number) of every column a definitions text defines.
uint32_t defined_columns(const char* definitions) {
  // The 24 columns take bits 0 to 23, so a 32-bit mask has room for eight more. The comma put in
  // front lets the first definition match like the others, and the space after the name keeps
  // "sip" from matching "sip6".
  uint32_t mask = 0;
  const std::string text = std::string(",") + definitions;
  for (int i = 0; kFlowColumns[i].name != nullptr; ++i) {
    if (text.find(std::string(",") + kFlowColumns[i].name + " ") != std::string::npos) mask |= 1u << i;
  }
  return mask;
}

// The text with every IPv6 column name blanked out.
std::string without_address6_names(const std::string& text) {
  // Each name becomes a comma, so its neighbours cannot run together into a new match:
  // "sip,sip6,dip" turns into "sip,,,dip".
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t matched = 0;
    for (const char* word : {"sip6", "dip6", "nh6", "rt6"}) {
      if (text.compare(i, strlen(word), word) == 0) matched = strlen(word);
    }
    if (matched != 0) {
      out += ',';
      i += matched;
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace

// Used when no format is given. Daily tables drop the next hop, weekly ones also the protocol,
// ports and interfaces, and any other kind keeps only addresses and the router's IPv6 address
// column.
const char* default_format(TableKind kind) {
  switch (kind) {
    case kTableHourly:
      return "sip,dip,proto,sp,dp,app,sif,dif,nh,sip6,dip6,nh6,rt6";
    case kTableDaily:
      return "sip,dip,proto,sp,dp,app,sif,dif,sip6,dip6,rt6";
    case kTableWeekly:
      return "sip,dip,app,sip6,dip6,rt6";
    default:
      return "sip,dip,sip6,dip6,rt6";
  }
}

// Returns the number of columns chosen. The results follow the order of kFlowColumns, not that of
// the format, and unknown words are ignored: "dip,sip" gives the names "st,bytes,pck,sip,dip" and
// the count 5. Each output may be null; the texts need kColumnTextSize bytes, and columns needs a
// place for the end mark as well.
int select_columns(const char* format, TableKind kind, char* definitions, uint8_t* columns, char* tokens,
                   char* names, const char* filter) {
  if (format == nullptr || format[0] == '\0') format = default_format(kind);
  std::string list = "st,bytes,pck,";
  list += format;
  // A port can only be read together with its protocol, so proto joins the list when either port
  // is there. The filter is applied later and can still take it out.
  if (!contains(list, "proto") && (contains(list, "sp") || contains(list, "dp"))) list += ",proto";
  std::string filter_text = filter != nullptr ? filter : "";

  // Names are matched as plain substrings of the list, the way the formats have always been read;
  // the IPv6 names hold older ones ("sip6" holds "sip"), which they must not select.
  const std::string list6 = list;
  // The untouched copies serve the IPv6 columns, the blanked texts all others.
  const std::string filter6 = filter_text;
  list = without_address6_names(list);
  filter_text = without_address6_names(filter_text);
  bool selected[kFlowColumnCount] = {};
  std::string defs;
  std::string toks;
  std::string nams;
  int count = 0;
  for (int i = 0; kFlowColumns[i].name != nullptr; ++i) {
    const FlowColumn& c = kFlowColumns[i];
    const bool address6 = c.width == kAddress6Width;
    // A null filter lets every listed column through, whereas an empty one matches nothing and
    // drops them all, even st, bytes and pck.
    if (!contains(address6 ? list6 : list, c.name) ||
        (filter != nullptr && !contains(address6 ? filter6 : filter_text, c.name))) {
      continue;
    }
    selected[i] = true;
    defs += c.definition;
    defs += ',';
    if (columns != nullptr) columns[count] = static_cast<uint8_t>(i);
    if (c.token != nullptr) {
      toks += c.token;
      toks += ',';
    }
    nams += c.name;
    nams += ',';
    ++count;
  }
  // Hourly tables get no indexes. For the other kinds the clauses follow the last column, whose
  // trailing comma is still in place, as in "index i_sip (sip),".
  if (kind != kTableHourly && definitions != nullptr) {
    for (int i = 0; kFlowColumns[i].name != nullptr; ++i) {
      if (!selected[i] || !kFlowColumns[i].indexed) continue;
      defs += "index i_";
      defs += kFlowColumns[i].name;
      defs += " (";
      defs += kFlowColumns[i].name;
      defs += "),";
    }
  }
  drop_last_comma(defs);
  drop_last_comma(toks);
  drop_last_comma(nams);
  copy_out(definitions, kColumnTextSize, defs);
  copy_out(tokens, kColumnTextSize, toks);
  copy_out(names, kColumnTextSize, nams);
  if (columns != nullptr) columns[count] = kColumnEnd;
  return count;
}

// Gives two partitions for each full 4 million rows, at most 20, when part is 2, and two for each
// full 8 million, at most 6, for other non-zero values. An estimate of 10 million yields 4 or 2.
// The result is even, and 0 below the first full step. The limit is applied in 64 bits, before the
// cast to int.
int partition_count(uint64_t estimate, int part) {
  if (part == 0) return 0;
  uint64_t n;
  uint64_t most;
  if (part == 2) {
    n = 2 * (estimate / 4000000);
    most = 20;
  } else {
    n = 2 * (estimate / 8000000);
    most = 6;
  }
  return static_cast<int>(n < most ? n : most);
}

// Each partition is named after its lower bound. With a count of 4 and a length of 3600 the step
// is 900, so the bounds are start + 900, + 1800 and + 2700, then MAXVALUE. The open last partition
// takes what the division leaves over and any later time, and the first takes anything earlier.
// The text sits in a version comment, which MySQL servers older than 5.1 skip. A count below 1
// leaves an empty text.
void partition_clause(char* out, size_t size, int count, int32_t start, int32_t length) {
  if (out == nullptr || size == 0) return;
  out[0] = '\0';
  if (count < 1) return;
  uint32_t first = static_cast<uint32_t>(start);
  uint32_t step = static_cast<uint32_t>(length / count);
  std::string text = "/*!50100 PARTITION BY RANGE (st) (";
  char part[96];
  for (int i = 0; i < count - 1; ++i) {
    uint32_t lo = first + static_cast<uint32_t>(i) * step;
    snprintf(part, sizeof part, "PARTITION p%u VALUES LESS THAN (%u) ENGINE=MyISAM,", lo, lo + step);
    text += part;
  }
  snprintf(part, sizeof part, "PARTITION p%u VALUES LESS THAN MAXVALUE ENGINE=MyISAM) */",
           first + static_cast<uint32_t>(count - 1) * step);
  text += part;
  copy_out(out, size, text);
}

// Returns the number of partitions written into the options, 0 for an unpartitioned table. Without
// an estimate, as for a collector with no earlier tables, none are used.
int table_options(char* out, size_t size, int icompress, int part, uint64_t estimate, int32_t start,
                  int32_t length) {
  std::string text = "ENGINE=MyISAM";
  if (icompress != 0) text += " PACK_KEYS=1";
  int used = 0;
  if (part != 0 && estimate != 0) {
    int n = partition_count(estimate, part);
    if (n >= 2) {
      char clause[kTableOptionsSize];
      partition_clause(clause, sizeof clause, n, start, length);
      text += ' ';
      text += clause;
      used = n;
    }
  }
  copy_out(out, size, text);
  return used;
}

// The backslash makes the underscore literal in LIKE. For family 'h' and cid 12 the pattern is
// h12\_%, which does not match the tables of cid 123.
void table_pattern(char* out, size_t size, char family, int cid) {
  snprintf(out, size, "%c%u\\_%%", family, static_cast<unsigned>(cid));
}

// Returns the largest row count among the last limit tables by name, or 0 when the query fails or
// finds nothing, which table_options takes as no partitioning. PARTITIONS has a row for each
// partition, hence the sum per table.
uint64_t rows_estimate(DbSession** session, const char* pattern, int limit) {
  // `rows` is a reserved word on current servers and must be quoted. The schema condition keeps
  // tables of the same name in other databases of the server out of the estimate.
  char sql[512];
  snprintf(sql, sizeof sql,
           "SELECT TABLE_NAME as name,sum(TABLE_ROWS)as `rows` FROM information_schema.PARTITIONS WHERE "
           "TABLE_NAME like '%s' AND TABLE_SCHEMA=DATABASE() GROUP BY TABLE_NAME ORDER BY TABLE_NAME DESC "
           "LIMIT %d",
           pattern, limit);
  MYSQL_RES* result = db_select(session, sql, 1);
  if (result == nullptr) return 0;
  uint64_t largest = 0;
  while (MYSQL_ROW row = db_fetch_row(result)) {
    if (row[1] == nullptr || row[1][0] == '\0') continue;
    uint64_t rows = strtoull(row[1], nullptr, 10);
    if (rows > largest) largest = rows;
  }
  db_free_result(result);
  return largest;
}

// Writes the name into the slot first, so it is set even when the creation fails. Returns 0 or the
// error of table_create; after an error nothing is recorded in x_table.
int create_hourly_table(DbSession** session, int id_db, HourlyTables* tables, int slot, int32_t hour_time,
                        char flag) {
  char* name = tables->names[slot];
  table_name_for_time('h', static_cast<unsigned>(tables->cid), hour_time, name, kTableNameSize);
  TableName parts{};
  table_name_parse(name, &parts);
  // The limits are taken from the parsed name, so x_table agrees with the hour that the name
  // states.
  int32_t st = hour_start(parts.yy, parts.mm, parts.dd, parts.hh);
  int32_t et = hour_end(parts.yy, parts.mm, parts.dd, parts.hh);

  char options[kTableOptionsSize];
  int n = table_options(options, sizeof options, tables->icompress, tables->part, tables->rows_estimate,
                        hour_time, 3600);
  if (n != 0) log_write(7, "using table partitioning - %s: %u parts", name, static_cast<unsigned>(n));
  int r = table_create(session, name, tables->definitions, options);
  if (r != 0) return r;
  // The table may be older than this program: rows are written into the columns it has.
  if (table_shape(session, name, &tables->absent[slot], &tables->narrow[slot]) == 0) {
    // table_shape reports every known column that the table lacks. Those this collector never
    // asked for are removed, or a short format would look like an old table.
    tables->absent[slot] &= defined_columns(tables->definitions);
  }
  if ((tables->absent[slot] | tables->narrow[slot]) != 0) {
    log_write(5, "hourly table %s keeps the shape it was created with: rows are written into its columns",
              name);
  }

  char sql[512];
  // The same table comes here again with another flag as it moves from next to current to previous
  // hour, so its record is replaced.
  snprintf(sql, sizeof sql, "REPLACE x_table SET name='%s',id_db=%d,flag='%c',st='%d',et='%d'", name, id_db,
           flag, st, et);
  db_query(session, sql, 1);
  return 0;
}

// Sets a bit in absent for each known column the table lacks, and in narrow for each split 32-bit
// column stored as smallint. On failure it returns -1 with both masks 0, so the table is treated
// as complete.
int table_shape(DbSession** session, const char* table, uint32_t* absent, uint32_t* narrow) {
  *absent = 0;
  *narrow = 0;
  char sql[512];
  snprintf(sql, sizeof sql,
           "SELECT COLUMN_NAME,COLUMN_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA=DATABASE() AND "
           "TABLE_NAME='%s'",
           table);
  MYSQL_RES* result = db_select(session, sql, 1);
  if (result == nullptr) return -1;
  uint32_t present = 0;
  while (MYSQL_ROW row = db_fetch_row(result)) {
    if (row[0] == nullptr || row[1] == nullptr) continue;
    for (int i = 0; kFlowColumns[i].name != nullptr; ++i) {
      if (strcasecmp(row[0], kFlowColumns[i].name) != 0) continue;
      present |= 1u << i;
      // Only columns with a high half can be narrow; sp and dp are smallint by definition.
      if (kFlowColumns[i].hi_offset != 0 && strncasecmp(row[1], "smallint", 8) == 0) *narrow |= 1u << i;
    }
  }
  db_free_result(result);
  if (present == 0) return -1;  // not readable: nothing is assumed missing
  for (int i = 0; kFlowColumns[i].name != nullptr; ++i) {
    if ((present & (1u << i)) == 0) *absent |= 1u << i;
  }
  return 0;
}

// Makes slots 0, 1 and 2 the tables of the hour before, the hour itself and the hour after.
// Returns -1 if a table could not be created, leaving the other slots ready, or if the flag update
// fails, which leaves no slot ready.
int switch_hourly_tables(DbSession** session, int id_db, HourlyTables* tables) {
  static const char kFlags[3] = {'A', 'C', 'B'};
  char before[3][kTableNameSize];
  TableCount counted[3];
  for (int slot = 0; slot < 3; ++slot) {
    // Names and counts are saved first, because create_hourly_table overwrites the names that the
    // counts are matched by. The count of a slot that was not ready is dropped.
    memcpy(before[slot], tables->names[slot], kTableNameSize);
    counted[slot] = tables->ready[slot] != 0 ? tables->counts[slot] : TableCount{};
  }
  bool all_ready = true;
  for (int slot = 0; slot < 3; ++slot) {
    int32_t when = tables->hour + (slot - 1) * 3600;
    tables->ready[slot] = create_hourly_table(session, id_db, tables, slot, when, kFlags[slot]) == 0 ? 1 : 0;
    // A long table is not counted again each hour: its count goes with it from slot to slot.
    tables->counts[slot] = TableCount{};
    // After a step of one hour, slot 0 has the name slot 1 had and takes over its count, while
    // slot 2 is a new name and starts from an empty one.
    for (int old = 0; old < 3 && tables->ready[slot] != 0; ++old) {
      if (strcmp(before[old], tables->names[slot]) == 0) tables->counts[slot] = counted[old];
    }
    if (tables->ready[slot] == 0) {
      log_write(3, "error while creating hourly table %s", tables->names[slot]);
      all_ready = false;
    }
  }
  // Leaving before the update keeps the flags of the earlier tables until all three new ones
  // exist.
  if (!all_ready) return -1;

  char sql[768];
  // The first underscore is a wildcard for the family letter, the escaped one is literal. Flags
  // are cleared on all of this collector's tables except the three just set.
  snprintf(
      sql, sizeof sql,
      "UPDATE x_table SET flag='' WHERE name LIKE '_%u\\_%%' AND name!='%s' AND name!='%s' AND name!='%s'",
      static_cast<unsigned>(tables->cid), tables->names[0], tables->names[1], tables->names[2]);
  if (db_query(session, sql, 1) != 0) {
    for (int& ready : tables->ready) ready = 0;
    return -1;
  }
  log_write(5, "using hourly tables %s <%s> %s", tables->names[0], tables->names[1], tables->names[2]);
  return 0;
}
