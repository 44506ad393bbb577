// A module for the loader's tests: one exported function whose answer the tests check.

extern "C" __attribute__((visibility("default"))) int brimvale_probe_module_answer() { return 42; }
