// Keys of the flow tables as an operator reads them: dotted addresses, protocol and service names,
// application names.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "db/db_session.h"
#include "query/query_top.h"

// Names of the user-defined applications (x_app id -> name); empty when the table cannot be read.
std::map<uint32_t, std::string> load_app_names(DbSession** db);

std::string protocol_name(unsigned proto);
std::string app_name(uint32_t app, const std::map<uint32_t, std::string>& user_apps);
// One stored key value (as the top query returns it) in readable form.
std::string key_text(KeyKind kind, const std::string& stored,
                     const std::map<uint32_t, std::string>& user_apps);
