// Right: test code may include the test helpers.
#include "lib/low/low.hpp"
#include "testing/helper.hpp"
