#include "runner/proglink/care_projects.hpp"
