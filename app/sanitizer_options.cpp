// Linked into cmyg2psd only in the sanitizer builds. The sanitizers end a
// process with status 1 by default, which is this program's success status;
// a finding must never look like a written picture, so they use 99.

extern "C" const char* __asan_default_options() { return "exitcode=99:detect_leaks=1"; }
extern "C" const char* __ubsan_default_options() { return "exitcode=99:print_stacktrace=1"; }
extern "C" const char* __lsan_default_options() { return "exitcode=99"; }
extern "C" const char* __tsan_default_options() { return "exitcode=99:halt_on_error=1"; }
