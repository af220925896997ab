/*
 * Supplies fixed values for the launcher's configuration constants, so that test programs link
 * without a generated configuration.
 */
#include "resources/build_config.h"

extern "C" const char16_t onefile_company[] = u"Orbalt";
extern "C" const char16_t onefile_product[] = u"Orbalt Onefile";
extern "C" const char16_t onefile_version[] = u"3.0.0.0";
extern "C" const char16_t onefile_unpack_template[] = u"{TEMP}\\ZEDA_{PID}_{TIME}";
extern "C" const int onefile_unpack_threads = 1;
