// The library of the C++ application of the bundled-libraries tests.
#pragma once

#include <string>

std::string greeting(const std::string& name);
