// Setting and removing a variable of this process's environment, the same
// call on both systems (POSIX has setenv, the Windows C library _putenv_s).
#pragma once

#include <string>

namespace ampflash::test {

void SetEnvironment(const std::string& name, const std::string& value);
void UnsetEnvironment(const std::string& name);

}  // namespace ampflash::test
