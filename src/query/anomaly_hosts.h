// The hosts of findings, alerts and incidents as readable text, in tables of either schema.
#pragma once

#include <string>

#include "db/db_session.h"

// True when `table` (x_na_an, x_na_al or x_na_inc) has the columns of IPv6 hosts.
bool anomaly_table_has_ipv6(DbSession** db, const char* table);

// An SQL expression of a host's text: the IPv4 address of type 1, the IPv6 address of type 2 (only
// with `address6`, nullptr for a table without it), '' for no single host.
std::string anomaly_host_sql(const std::string& type, const std::string& address, const char* address6);
