/* The configuration block of the writers' test launcher, as a prebuilt launcher reserves it: an
   allocated, read-only section of its own, zero-filled, with a global symbol at its start. Built
   with CONFIG_SECTION set to another section, it makes a launcher without .onecfg. */
#ifndef CONFIG_SECTION
#define CONFIG_SECTION .onecfg
#endif
.section CONFIG_SECTION,"a"
.globl onefile_config
.balign 16
onefile_config:
.zero 65536
.section .note.GNU-stack,"",@progbits
