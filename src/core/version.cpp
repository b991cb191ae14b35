#include "core/version.h"

const char* const kBuildDate = VELM_BUILD_DATE;
