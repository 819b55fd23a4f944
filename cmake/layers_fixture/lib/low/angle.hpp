#pragma once
// Wrong: a header of a later folder, in angle brackets.
#include <lib/high/high.hpp>
// Right: a library's own header.
#include <vector>
