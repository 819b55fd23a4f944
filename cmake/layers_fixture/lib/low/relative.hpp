#pragma once
// Wrong: a header of a later folder, by a path relative to this file.
#include "../high/high.hpp"
// Right: a header beside this one, by its bare name.
#include "other.hpp"
