# An empty payload for test programs that never open the linked blob.
.section .rodata
.globl onefile_payload
.globl onefile_payload_size
.balign 16
onefile_payload:
.byte 0
.balign 8
onefile_payload_size:
.quad 0
#if defined(__linux__) && defined(__ELF__)
.section .note.GNU-stack,"",@progbits
#endif
