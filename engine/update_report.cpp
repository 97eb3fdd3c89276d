#include "update_report.h"

#include "messages.h"

namespace rq7 {

void UpdateReport::Fail(std::string cardName, std::string reason) {
    failures_.push_back(std::move(cardName) + ": " + std::move(reason));
}

std::string UpdateReport::Message() const {
    if (failures_.empty()) {
        return kDoneText;
    }
    std::string text = kNotEverythingText;
    for (std::size_t i = 0; i < failures_.size() && i < kListedFailures; ++i) {
        text += "\n" + failures_[i];
    }
    if (failures_.size() > kListedFailures) {
        text += "\n... and " + std::to_string(failures_.size() - kListedFailures) + " more";
    }
    return text;
}

} // namespace rq7
