#include "runner/proglink/care.hpp"
