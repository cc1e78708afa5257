// A library for tests that load and free modules: one exported probe function.
extern "C" __attribute__((visibility("default"))) int QdLoadableProbe() { return 42; }
