// Early findings of the fast flood path in x_na_an (early = 1), and how the minute's evaluation
// completes them: a finding of the evaluation that has the same key (collector, type, sub-type,
// source, destination) as an early finding of the same window replaces the early row's probability
// and texts in place (early = 2) and puts it back in the correlation queue, instead of adding a
// row. Correlation counts a finding's repeats by its rows, so one attack stays one row per window.
#pragma once

#include <cstddef>
#include <cstdint>

#include "anomaly/detectors.h"

// Stores an early finding at once through the attached session, remembered for its collector's
// next evaluation. False when it is not stored: an exclusion matches, x_na_an lacks the column
// `early` (logged once), or the server did not take it (the minute's finding remains).
bool early_record(const PendingAnomaly& a);
// For a finding of the evaluation: true when it completed an early row of its window, which then
// holds it; false when it is to be inserted as ever.
bool early_complete(const PendingAnomaly& a);
// The evaluation of the collector is over: its early findings are no longer completed.
void early_forget(uint32_t cid);
size_t early_held();  // early rows waiting for their evaluation
