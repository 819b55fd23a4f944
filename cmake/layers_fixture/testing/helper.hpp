#pragma once
// Right: the test helpers sit last and may use every folder.
#include "lib/high/high.hpp"
