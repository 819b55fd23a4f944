#pragma once
// Wrong: an include through a macro, which the check cannot follow.
#define LK_HIGH_HEADER "lib/high/high.hpp"
#include LK_HIGH_HEADER
