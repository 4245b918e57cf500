/*
 * Sets and removes environment variables with POSIX setenv and unsetenv; setenv replaces any
 * existing value.
 */
#include <cstdlib>

#include "tests/support/portable/environment.h"

namespace ampflash::test {

void SetEnvironment(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
}

void UnsetEnvironment(const std::string& name) { ::unsetenv(name.c_str()); }

}  // namespace ampflash::test
