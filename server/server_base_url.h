#pragma once

#include <string>

namespace rq7 {

// The update server's base address chosen when the tool was built.
const std::string& ServerBaseUrl();

} // namespace rq7
