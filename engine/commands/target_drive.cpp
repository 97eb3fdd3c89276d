#include "rq7_update.h"

namespace rq7 {

std::string TargetDrive;

} // namespace rq7
