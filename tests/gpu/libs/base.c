// The bottom of a small chain of shared libraries that name each other by soname only.
int velmora_chain_base(void) { return 40; }
