// Installs a signed update package into the prefix this program lies in,
// for users who may not write there; run through pkexec by the installer.

#include "updater/linux/linux_installer.hpp"

int main(int argc, char** argv) {
  return quorvel::updater::linux_installer::helper_main(argc, argv);
}
