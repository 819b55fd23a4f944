#include "runner/proglink/care_io.hpp"
