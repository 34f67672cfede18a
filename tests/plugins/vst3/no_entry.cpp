// A shared object that exports no plug-in factory at all.
extern "C" __attribute__((visibility("default"))) int zendri_fixture_unrelated() { return 42; }
