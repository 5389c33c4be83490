// Names the bottom library by soname (no run path): found only once that one is loaded.
int velmora_chain_base(void);
int velmora_chain_middle(void) { return velmora_chain_base() + 1; }
