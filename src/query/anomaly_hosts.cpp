/*
 * Asks the database whether a table stores IPv6 hosts, and builds the SQL expression that turns a
 * host's type and address columns into text.
 */
#include "query/anomaly_hosts.h"

bool anomaly_table_has_ipv6(DbSession** db, const char* table) {
  MYSQL_RES* res = db_select(db, (std::string("SHOW COLUMNS FROM ") + table + " LIKE 'dst6'").c_str(), 1);
  // Without a result set the table counts as IPv4 only.
  if (res == nullptr) return false;
  const bool found = db_fetch_row(res) != nullptr;
  db_free_result(res);
  return found;
}

std::string anomaly_host_sql(const std::string& type, const std::string& address, const char* address6) {
  if (address6 == nullptr) return "IF(" + type + "=1,INET_NTOA(" + address + "),'')";
  return "CASE " + type + " WHEN 1 THEN INET_NTOA(" + address + ") WHEN 2 THEN INET6_NTOA(" + address6 +
         ") ELSE '' END";
}
