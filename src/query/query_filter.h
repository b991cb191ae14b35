// Filter expressions that narrow a query to the flows an operator is looking for, in the words of
// the file collectors operators know ("proto tcp and dst port 443 and dst net 10.0.0.0/8"),
// compiled to a condition on the flow tables.
//
// The condition is built only from column names of a fixed list and from decimal or hex literals
// the parser produced itself: no text of the expression reaches a statement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Longer expressions and deeper nesting are refused: they are mistakes, not questions.
constexpr size_t kFilterTextMax = 4096;
constexpr int kFilterDepthMax = 32;

struct QueryFilter {
  std::string condition;             // "" when the expression is blank: every row matches
  std::vector<std::string> columns;  // flow-table columns the condition reads, sorted, unique
};

struct FilterError {
  size_t position = 0;  // 1-based byte offset of the offending word (the end + 1 when input ran out)
  std::string message;  // what was expected there
};

// Application names an expression may use besides numbers and the built-in forms (tcp/443,
// udp/53, icmp, unknown): name -> application id as stored in the flow tables.
using FilterAppNames = std::map<std::string, uint32_t>;

// 0 with *filter set, -1 with *error set. `apps` may be nullptr.
int query_filter_parse(const std::string& text, const FilterAppNames* apps, QueryFilter* filter,
                       FilterError* error);

// "at 15: expected a port number after 'port', found 'abc'" for messages.
std::string filter_error_text(const FilterError& error);

// The user-defined applications of x_app by name, as ids the flow tables hold.
FilterAppNames filter_app_names(const std::map<uint32_t, std::string>& user_apps);

// `where` joined with the filter's condition by AND ("" stays ""; either alone stays itself).
std::string filter_and(const std::string& where, const QueryFilter& filter);
