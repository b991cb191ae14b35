// A collector's in-filter rules arranged so that a flow meets only the rules that match it.
//
// For every flow field that some rule tests, the field's value range is cut wherever a condition's
// outcome can change; each piece carries the set of rules whose conditions on that field all hold
// there. The rules that match a flow are then the intersection of one set per tested field, each
// found from that field's cut points (or, for a field that only equality tests name, from a table of
// the named values), instead of a walk through every rule.
#pragma once

#include "filter/filter.h"

struct FilterIndex;

// Builds the index of the rule chain starting at `first` (rules carry their chain positions).
// nullptr when walking the rules one by one is as good (no rule tests a field) or the index would
// be too large or memory runs out: the caller then walks the chain.
FilterIndex* filter_index_build(const FilterRule* first);

void filter_index_free(FilterIndex* index);

// The first rule at chain position `from` or later whose conditions all hold for the flow the rules
// point at, or nullptr.
const FilterRule* filter_index_match(FilterIndex* index, int from);
