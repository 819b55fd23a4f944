#include "lib/low/low.hpp"
// Wrong: product code never includes the test helpers.
  #  include "testing/helper.hpp"
