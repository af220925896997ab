// The helper library as the application ships it.
#define HELPER_BUILD
#include "helper.h"

HELPER_API const char* helper_text() { return "helper from the application folder"; }
