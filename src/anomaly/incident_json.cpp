#include "anomaly/incident_json.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <iterator>

#include "anomaly/correlation_sql.h"
#include "anomaly/json_text.h"
#include "core/helpers.h"

namespace {

enum class Kind { number, text, ipv4, ipv6 };

// One column of a row and how the document shows it: the key is the column's name. A host column
// is shown as address text; its type column (srct, dstt) says whether there is one. IPv6 columns
// are read only for an incident with an IPv6 side (a database of an older schema has none) and
// are "" otherwise.
struct Column {
  const char* name;
  Kind kind;
};

constexpr Column kIncidentColumns[] = {
    {"id", Kind::number},       {"st", Kind::number},   {"et", Kind::number}, {"srct", Kind::number},
    {"src", Kind::ipv4},        {"dstt", Kind::number}, {"dst", Kind::ipv4},  {"severity", Kind::number},
    {"internal", Kind::number}, {"state", Kind::text},  {"src6", Kind::ipv6}, {"dst6", Kind::ipv6},
};

constexpr Column kAlertColumns[] = {
    {"id", Kind::number},       {"cid", Kind::number}, {"st", Kind::number},   {"et", Kind::number},
    {"na", Kind::number},       {"nas", Kind::number}, {"srct", Kind::number}, {"src", Kind::ipv4},
    {"dstt", Kind::number},     {"dst", Kind::ipv4},   {"prb", Kind::number},  {"severity", Kind::number},
    {"internal", Kind::number}, {"src6", Kind::ipv6},  {"dst6", Kind::ipv6},
};

constexpr Column kFindingColumns[] = {
    {"id", Kind::number},  {"cid", Kind::number},  {"dt", Kind::number}, {"na", Kind::number},
    {"nas", Kind::number}, {"srct", Kind::number}, {"src", Kind::ipv4},  {"dstt", Kind::number},
    {"dst", Kind::ipv4},   {"prb", Kind::number},  {"p0", Kind::text},   {"p1", Kind::text},
    {"p2", Kind::text},    {"p3", Kind::text},     {"p4", Kind::text},   {"p5", Kind::text},
    {"p6", Kind::text},    {"p7", Kind::text},     {"p8", Kind::text},   {"p9", Kind::text},
    {"src6", Kind::ipv6},  {"dst6", Kind::ipv6},
};

bool selected(const Column& c, bool with6) {
  return c.kind != Kind::ipv6 || with6;
}

// The SELECT list of the columns; IPv6 ones as hexadecimal text, so that no byte of them is lost.
template <size_t N>
std::string column_list(const Column (&columns)[N], bool with6) {
  std::string list;
  for (const Column& c : columns) {
    if (!selected(c, with6)) continue;
    if (!list.empty()) list += ',';
    list += c.kind == Kind::ipv6 ? sql_printf("HEX(%s)", c.name) : c.name;
  }
  return list;
}

template <size_t N>
size_t selected_count(const Column (&columns)[N], bool with6) {
  size_t n = 0;
  for (const Column& c : columns) n += selected(c, with6) ? 1 : 0;
  return n;
}

// 32 hexadecimal digits as IPv6 address text; "" for anything else (an empty column).
std::string ipv6_text(const char* hex) {
  if (hex == nullptr || strlen(hex) != 32) return {};
  unsigned char bytes[16];
  for (int i = 0; i < 16; ++i) {
    unsigned value = 0;
    if (sscanf(hex + 2 * i, "%2x", &value) != 1) return {};
    bytes[i] = static_cast<unsigned char>(value);
  }
  char text[INET6_ADDRSTRLEN];
  return inet_ntop(AF_INET6, bytes, text, sizeof text) != nullptr ? text : "";
}

std::string value_text(const Column& c, const char* value) {
  if (value == nullptr) return {};
  if (c.kind == Kind::ipv4) {
    char text[16];
    return ip_to_string(static_cast<uint32_t>(field_to_int64(value)), text);
  }
  if (c.kind == Kind::ipv6) return ipv6_text(value);
  return value;
}

template <size_t N>
void append_row(std::string& out, const Column (&columns)[N], MYSQL_ROW row, bool with6) {
  out += '{';
  size_t at = 0;
  for (size_t i = 0; i < N; ++i) {
    if (i != 0) out += ',';
    json_append_string(out, columns[i].name, strlen(columns[i].name));
    out += ':';
    if (!selected(columns[i], with6)) {
      out += "\"\"";
      continue;
    }
    const char* value = row[at++];
    if (value == nullptr) {
      out += "null";
    } else if (columns[i].kind == Kind::ipv4 || columns[i].kind == Kind::ipv6) {
      json_append_string(out, value_text(columns[i], value));
    } else {
      json_append_value(out, value, columns[i].kind == Kind::number);
    }
  }
  out += '}';
}

template <size_t N>
const char* field(const Column (&columns)[N], MYSQL_ROW row, const char* name, bool with6) {
  size_t at = 0;
  for (size_t i = 0; i < N; ++i) {
    if (!selected(columns[i], with6)) continue;
    if (strcmp(columns[i].name, name) == 0) return row[at];
    ++at;
  }
  return nullptr;
}

// The host of one side of the incident as text, from its type column: 1 is one IPv4 host in the
// first column, 2 one IPv6 host in the second.
std::string host(MYSQL_ROW row, bool with6, const char* type_column, const char* column4,
                 const char* column6) {
  const int64_t type = field_to_int64(field(kIncidentColumns, row, type_column, with6));
  if (type == 1) return value_text({column4, Kind::ipv4}, field(kIncidentColumns, row, column4, with6));
  if (type == 2) return value_text({column6, Kind::ipv6}, field(kIncidentColumns, row, column6, with6));
  return {};
}

// A JSON array of the rows `statement` gives; false when it failed.
template <size_t N>
bool append_rows(DbSession** db, std::string& out, const Column (&columns)[N], bool with6,
                 const std::string& statement) {
  SqlResult result = sql_select(db, statement);
  if (result == nullptr || db_num_fields(result.get()) < selected_count(columns, with6)) return false;
  out += '[';
  bool first = true;
  while (MYSQL_ROW row = db_fetch_row(result.get())) {
    if (!first) out += ',';
    append_row(out, columns, row, with6);
    first = false;
  }
  out += ']';
  return true;
}

// 1 when the incident has an IPv6 side, 0 when not, -1 when it could not be read, -2 when it is gone.
int has_ipv6_side(DbSession** db, long long id) {
  SqlResult found = sql_select(db, sql_printf("SELECT srct=2 OR dstt=2 FROM x_na_inc WHERE id='%lld'", id));
  if (found == nullptr) return -1;
  MYSQL_ROW row = db_fetch_row(found.get());
  if (row == nullptr) return -2;
  return field_to_int64(row[0]) != 0 ? 1 : 0;
}

}  // namespace

int incident_json(DbSession** db, int64_t incident, const char* event, int previous_severity,
                  std::string* json, IncidentSummary* summary) {
  const auto id = static_cast<long long>(incident);
  const int side6 = has_ipv6_side(db, id);
  if (side6 == -2) return -1;
  if (side6 < 0) return -2;
  const bool with6 = side6 == 1;
  SqlResult found = sql_select(db, sql_printf("SELECT %s FROM x_na_inc WHERE id='%lld'",
                                              column_list(kIncidentColumns, with6).c_str(), id));
  if (found == nullptr || db_num_fields(found.get()) < selected_count(kIncidentColumns, with6)) return -2;
  MYSQL_ROW row = db_fetch_row(found.get());
  if (row == nullptr) return -1;

  std::string& out = *json;
  out.clear();
  out += "{\"event\":";
  json_append_string(out, event, strlen(event));
  out += ",\"previous_severity\":";
  out += std::to_string(previous_severity);
  out += ",\"incident\":";
  append_row(out, kIncidentColumns, row, with6);
  summary->id = value_text({"id", Kind::number}, field(kIncidentColumns, row, "id", with6));
  summary->severity = value_text({"severity", Kind::number}, field(kIncidentColumns, row, "severity", with6));
  summary->source = host(row, with6, "srct", "src", "src6");
  summary->destination = host(row, with6, "dstt", "dst", "dst6");

  out += ",\"alerts\":";
  if (!append_rows(db, out, kAlertColumns, with6,
                   sql_printf("SELECT %s FROM x_na_al WHERE id_inc='%lld' ORDER BY id DESC LIMIT %d",
                              column_list(kAlertColumns, with6).c_str(), id, kIncidentJsonAlerts))) {
    return -2;
  }
  out += ",\"findings\":";
  if (!append_rows(db, out, kFindingColumns, with6,
                   // Through the alerts: findings are indexed by their alert, not by their incident.
                   sql_printf("SELECT %s FROM x_na_an WHERE id_al IN (SELECT id FROM x_na_al WHERE "
                              "id_inc='%lld') ORDER BY id DESC LIMIT %d",
                              column_list(kFindingColumns, with6).c_str(), id, kIncidentJsonFindings))) {
    return -2;
  }
  out += "}\n";
  return 0;
}
