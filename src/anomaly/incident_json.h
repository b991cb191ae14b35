// The document an incident hook reads on standard input: the incident's row, its alerts and its
// newest findings, every column as the database holds it.
#pragma once

#include <cstdint>
#include <string>

#include "db/db_session.h"

// Alerts and findings carried at most (the newest ones).
constexpr int kIncidentJsonAlerts = 100;
constexpr int kIncidentJsonFindings = 10;

// What the hook's environment carries besides the document.
struct IncidentSummary {
  std::string id;
  std::string severity;
  std::string source;       // the source host as text, "" without one
  std::string destination;  // the destination host as text, "" without one
};

// Builds the document of `incident` for the event `event` ("new" or "severity"; the severity before
// the change in `previous_severity`, 0 for a new incident). Returns 0, -1 when the incident is
// gone, -2 when a statement failed.
int incident_json(DbSession** db, int64_t incident, const char* event, int previous_severity,
                  std::string* json, IncidentSummary* summary);
