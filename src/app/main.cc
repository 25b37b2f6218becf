/*
 * Passes the arguments after the program name to run, an empty span when argc is 0.
 */
#include <span>

#include "app/run.h"

int main(int argc, char** argv) {
  return vorpalog::run(std::span<const char* const>(argv + 1, argc > 0 ? argc - 1 : 0));
}
