// The window's and the console driver's one card: the only reader of TargetDrive. Each command
// runs on it as a set of one.
#include "rq7_update.h"

namespace rq7 {

std::string TargetDrive;

CommandResult UpdateSoftware(UpdateHost& host, const ClientSettings& settings) {
    return UpdateSoftware(host, std::vector<std::string>{TargetDrive}, settings);
}

CommandResult UpdateManualsAndDatabase(UpdateHost& host, const ClientSettings& settings) {
    return UpdateManualsAndDatabase(host, std::vector<std::string>{TargetDrive}, settings);
}

CommandResult WriteMarkerFiles(UpdateHost& host) {
    return WriteMarkerFiles(host, std::vector<std::string>{TargetDrive});
}

} // namespace rq7
