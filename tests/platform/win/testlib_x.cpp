// A tiny library for the dynamic-loading tests.
extern "C" int XAnswer() { return 42; }
