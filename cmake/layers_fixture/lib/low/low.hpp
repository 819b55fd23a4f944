#pragma once
// Wrong: a header of a later folder.
#include "lib/high/high.hpp"
// Right: its own folder, and a library's own quoted header.
#include "lib/low/other.hpp"
#include "zlib_like.h"
