// The trivial program that the peers of bench/peers start from their unpacked folder: it ends at
// once with status 0, like the entry library's run_code.
int main() { return 0; }
