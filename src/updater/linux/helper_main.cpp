// Applies an unpacked update to a prefix the user may not write to; run
// through pkexec by the installer.

#include "updater/linux/linux_installer.hpp"

int main(int argc, char** argv) {
  return quorvel::updater::linux_installer::helper_main(argc, argv);
}
