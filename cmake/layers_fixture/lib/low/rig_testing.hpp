#pragma once
// Right: a test helper beside the code may include the shared ones.
#include "testing/helper.hpp"
