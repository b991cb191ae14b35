#include "anomaly/incident_json.h"

#include <cstring>
#include <iterator>

#include "anomaly/correlation_sql.h"
#include "anomaly/json_text.h"
#include "core/helpers.h"

namespace {

enum class Kind { number, text, ipv4 };

// One column of a row and how the document shows it: the key is the column's name. A host column
// is shown as address text; its type column (srct, dstt) says whether there is one.
struct Column {
  const char* name;
  Kind kind;
};

constexpr Column kIncidentColumns[] = {
    {"id", Kind::number},       {"st", Kind::number},   {"et", Kind::number}, {"srct", Kind::number},
    {"src", Kind::ipv4},        {"dstt", Kind::number}, {"dst", Kind::ipv4},  {"severity", Kind::number},
    {"internal", Kind::number}, {"state", Kind::text},
};

constexpr Column kAlertColumns[] = {
    {"id", Kind::number},       {"cid", Kind::number}, {"st", Kind::number},   {"et", Kind::number},
    {"na", Kind::number},       {"nas", Kind::number}, {"srct", Kind::number}, {"src", Kind::ipv4},
    {"dstt", Kind::number},     {"dst", Kind::ipv4},   {"prb", Kind::number},  {"severity", Kind::number},
    {"internal", Kind::number},
};

constexpr Column kFindingColumns[] = {
    {"id", Kind::number},  {"cid", Kind::number},  {"dt", Kind::number}, {"na", Kind::number},
    {"nas", Kind::number}, {"srct", Kind::number}, {"src", Kind::ipv4},  {"dstt", Kind::number},
    {"dst", Kind::ipv4},   {"prb", Kind::number},  {"p0", Kind::text},   {"p1", Kind::text},
    {"p2", Kind::text},    {"p3", Kind::text},     {"p4", Kind::text},   {"p5", Kind::text},
    {"p6", Kind::text},    {"p7", Kind::text},     {"p8", Kind::text},   {"p9", Kind::text},
};

template <size_t N>
std::string column_list(const Column (&columns)[N]) {
  std::string list;
  for (const Column& c : columns) {
    if (!list.empty()) list += ',';
    list += c.name;
  }
  return list;
}

std::string value_text(const Column& c, const char* value) {
  if (value == nullptr) return {};
  if (c.kind == Kind::ipv4) {
    char text[16];
    return ip_to_string(static_cast<uint32_t>(field_to_int64(value)), text);
  }
  return value;
}

template <size_t N>
void append_row(std::string& out, const Column (&columns)[N], MYSQL_ROW row) {
  out += '{';
  for (size_t i = 0; i < N; ++i) {
    if (i != 0) out += ',';
    json_append_string(out, columns[i].name, strlen(columns[i].name));
    out += ':';
    if (row[i] == nullptr) {
      out += "null";
    } else if (columns[i].kind == Kind::ipv4) {
      json_append_string(out, value_text(columns[i], row[i]));
    } else {
      json_append_value(out, row[i], columns[i].kind == Kind::number);
    }
  }
  out += '}';
}

template <size_t N>
const char* field(const Column (&columns)[N], MYSQL_ROW row, const char* name) {
  for (size_t i = 0; i < N; ++i) {
    if (strcmp(columns[i].name, name) == 0) return row[i];
  }
  return nullptr;
}

// The host of one side of the incident as text, from its type column: 1 is one IPv4 host.
std::string host(MYSQL_ROW row, const char* type_column, const char* value_column) {
  const int64_t type = field_to_int64(field(kIncidentColumns, row, type_column));
  if (type == 1) {
    char text[16];
    return ip_to_string(static_cast<uint32_t>(field_to_int64(field(kIncidentColumns, row, value_column))),
                        text);
  }
  return {};
}

// A JSON array of the rows `statement` gives; false when it failed.
template <size_t N>
bool append_rows(DbSession** db, std::string& out, const Column (&columns)[N], const std::string& statement) {
  SqlResult result = sql_select(db, statement);
  if (result == nullptr || db_num_fields(result.get()) < N) return false;
  out += '[';
  bool first = true;
  while (MYSQL_ROW row = db_fetch_row(result.get())) {
    if (!first) out += ',';
    append_row(out, columns, row);
    first = false;
  }
  out += ']';
  return true;
}

}  // namespace

int incident_json(DbSession** db, int64_t incident, const char* event, int previous_severity,
                  std::string* json, IncidentSummary* summary) {
  const auto id = static_cast<long long>(incident);
  SqlResult found = sql_select(
      db, sql_printf("SELECT %s FROM x_na_inc WHERE id='%lld'", column_list(kIncidentColumns).c_str(), id));
  if (found == nullptr || db_num_fields(found.get()) < std::size(kIncidentColumns)) return -2;
  MYSQL_ROW row = db_fetch_row(found.get());
  if (row == nullptr) return -1;

  std::string& out = *json;
  out.clear();
  out += "{\"event\":";
  json_append_string(out, event, strlen(event));
  out += ",\"previous_severity\":";
  out += std::to_string(previous_severity);
  out += ",\"incident\":";
  append_row(out, kIncidentColumns, row);
  summary->id = value_text({"id", Kind::number}, field(kIncidentColumns, row, "id"));
  summary->severity = value_text({"severity", Kind::number}, field(kIncidentColumns, row, "severity"));
  summary->source = host(row, "srct", "src");
  summary->destination = host(row, "dstt", "dst");

  out += ",\"alerts\":";
  if (!append_rows(db, out, kAlertColumns,
                   sql_printf("SELECT %s FROM x_na_al WHERE id_inc='%lld' ORDER BY id DESC LIMIT %d",
                              column_list(kAlertColumns).c_str(), id, kIncidentJsonAlerts))) {
    return -2;
  }
  out += ",\"findings\":";
  if (!append_rows(db, out, kFindingColumns,
                   // Through the alerts: findings are indexed by their alert, not by their incident.
                   sql_printf("SELECT %s FROM x_na_an WHERE id_al IN (SELECT id FROM x_na_al WHERE "
                              "id_inc='%lld') ORDER BY id DESC LIMIT %d",
                              column_list(kFindingColumns).c_str(), id, kIncidentJsonFindings))) {
    return -2;
  }
  out += "}\n";
  return 0;
}
