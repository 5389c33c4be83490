// Stands for ONNX Runtime's CUDA provider: loaded later by full path, it names the middle
// library by soname.
int velmora_chain_middle(void);
int velmora_chain_provider(void) { return velmora_chain_middle() + 1; }
