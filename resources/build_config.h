// The build-time texts of one product. The same configuration feeds the version resource, so
// {COMPANY}, {PRODUCT} and the version placeholders always agree with it. Defined in an object
// that each product's build generates (onefile build, onefile_add_launcher).
#pragma once

extern "C" const char16_t onefile_company[];
extern "C" const char16_t onefile_product[];
extern "C" const char16_t onefile_version[];          // as file version and product version
extern "C" const char16_t onefile_unpack_template[];  // "{TEMP}\ZEDA_{PID}_{TIME}" unless configured
// Writer threads of the unpacking: 1 (the default) writes on the main thread and starts no
// thread; 2..64 that many; 0 one per processor, at most 8 (`--unpack-threads auto`).
extern "C" const int onefile_unpack_threads;
