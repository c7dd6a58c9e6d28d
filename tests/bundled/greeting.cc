/*
 * Builds the greeting without a newline; an empty name gives "Hello, !".
 */
#include "greeting.h"

std::string greeting(const std::string& name) {
  return "Hello, " + name + "!";
}
