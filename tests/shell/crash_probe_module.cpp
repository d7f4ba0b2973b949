// A library the crash tests load after crash reporting has started, so
// that a crashed frame lies in an image that was not there at start.

extern "C" __attribute__((visibility("default"))) int quorvel_probe_call(void (*body)()) {
  body();
  // Keeps this frame on the stack: the call above is not a jump.
  asm volatile("" ::: "memory");
  return 1;
}
