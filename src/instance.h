// The identity of this running process.
#pragma once
#include <string>

namespace hw {

// This process's instance id, "%08X-%016X-%08X".
const std::string& InstanceId();

}  // namespace hw
