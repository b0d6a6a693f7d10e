// Natural order of names: runs of decimal digits compare as numbers, so
// that ESP2 sorts before ESP10, and everything else compares byte by byte.
//
// Pure functions; safe from any thread.
#pragma once

#include <string_view>

// Returns <0, 0 or >0 as `a` sorts before, with or after `b`. Digit runs
// compare by value (leading zeros aside); equal values with more leading
// zeros sort later ("a2" < "a02"); other bytes by their unsigned value. 0
// only for equal texts, so this is a strict total order.
int naturalCompare(std::string_view a, std::string_view b);

// naturalCompare(a, b) < 0, for std::sort and ordered containers.
bool naturalLess(std::string_view a, std::string_view b);
