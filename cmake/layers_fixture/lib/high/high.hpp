#pragma once
// Right: an earlier folder.
#include "lib/low/other.hpp"
// Wrong: a folder that is not in the list.
#include "lib/stray/stray.hpp"
