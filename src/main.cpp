/*
 * Calls run; when it returns, main ends with status 0.
 */
#include "shell/lib.hpp"

int main() {
  quorvel::run();
}
