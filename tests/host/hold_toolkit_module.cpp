// A toolkit module for the executable's tests, loaded through GTK_MODULES:
// the toolkit's start waits until the file that QUORVEL_TEST_TOOLKIT_HOLD
// names exists, and shows that it waits by creating that name with
// ".waiting" added. A test can so launch the program again while its first
// process is still starting, as a busy machine makes it for seconds.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

extern "C" __attribute__((visibility("default"))) void gtk_module_init(int*, char***) {
  const char* hold = std::getenv("QUORVEL_TEST_TOOLKIT_HOLD");
  if (!hold || !*hold) return;
  struct stat st {};
  if (::stat(hold, &st) == 0) return;
  std::ofstream(std::string(hold) + ".waiting") << ::getpid() << '\n';
  while (::stat(hold, &st) != 0) ::usleep(10000);
}
