#include "lib/low/low.hpp"
// Wrong: product code never includes a test-only helper, even of its own folder.
#include "lib/low/rig_testing.hpp"
