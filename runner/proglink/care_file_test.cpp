#include "runner/proglink/care_file.hpp"
