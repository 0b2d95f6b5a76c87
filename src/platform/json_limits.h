#pragma once
// Bounds checked on JSON text from files and peers before it is parsed.
#include <string_view>

namespace pm {

// Whether the arrays and objects of a JSON text nest no deeper than `limit`
// (brackets inside strings do not count). A linear scan, before any parsing:
// the parser itself copes with any depth, but copying or writing out a parsed
// value recurses once per level and would exhaust the stack.
bool jsonNestsWithin(std::string_view text, int limit);

}  // namespace pm
