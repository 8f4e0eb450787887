// A module for the loader's tests.
extern "C" int fc_test_module_answer() { return 42; }
