// Correlation of detector findings (x_na_an) into alerts (x_na_al) and incidents (x_na_inc), and
// the retention of all three tables. Every statement goes through the caller's session.
#pragma once

#include <cstdint>

#include "db/db_session.h"

// Seconds within which a finding joins an alert or incident, and after which a finding without
// alert is removed.
constexpr uint32_t kCorrelationGap = 86400;
// More findings than this without incident make the cleaning drop the older half of them.
constexpr int64_t kUnassignedLimit = 100000;

// Correlates the new findings of every enabled collector of the unit, then cleans as of `now`.
// Returns 0, or -1 when the collector list could not be read (the cleaning still runs).
int correlation_pass(DbSession** db, int unit_id, int32_t now);

// Correlates the findings of one collector that no pass has handled yet. Returns the number of
// findings handled (given an alert or found below every threshold), or -1 when they could not be
// read; findings whose statements fail are left for the next pass.
int correlate(DbSession** db, uint32_t cid);

// Retention as of `now`: findings without alert after a day, incidents by the age of their state,
// long-running incidents trimmed, and the backlog of findings without incident kept bounded.
void clean(DbSession** db, int32_t now);

// Severity 1..5 of a finding seen `count` times with probability `prb` under the ten thresholds
// i_cri..i_inf, e_cri..e_inf (negative = not set); `internal` 1 selects the first five. 0 = none.
int correlation_severity(const double thresholds[10], int internal, double prb, int64_t count);

// Retention days of incidents in state 'new' (is_new) or in other states from the option's text;
// values out of range and missing options (nullptr) give the default.
int clean_retention_days(bool is_new, const char* value);
