/*
 * Passes the arguments, program name included, to binary_main and returns its result.
 */
#include <string>
#include <vector>

#include "app/startup/startup.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  return vor::app::binary_main(arguments);
}
