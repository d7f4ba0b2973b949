#pragma once

// Included once by each crash test program. Under AddressSanitizer the
// sanitizer's own reporter would be the handler that crash reporting hands a
// fatal signal back to, and it ends the process with an exit status instead of
// the signal these tests expect; the program's own handlers and the default
// action are what they test, so the sanitizer leaves fatal signals alone.

#if defined(__SANITIZE_ADDRESS__)
#define QUORVEL_TESTS_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORVEL_TESTS_UNDER_ASAN 1
#endif
#endif

#ifdef QUORVEL_TESTS_UNDER_ASAN
extern "C" const char* __asan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0";
}
#endif
