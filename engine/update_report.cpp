#include "update_report.h"

#include <algorithm>

#include "messages.h"

namespace rq7 {

void UpdateReport::Fail(std::size_t order, std::string cardName, std::string reason) {
    failures_.push_back({order, std::move(cardName) + ": " + std::move(reason)});
}

bool UpdateReport::Failed(std::size_t order) const {
    return std::any_of(failures_.begin(), failures_.end(),
                       [order](const Failure& failure) { return failure.order == order; });
}

std::string UpdateReport::Message() const {
    if (failures_.empty()) {
        return kDoneText;
    }
    std::vector<Failure> sorted = failures_;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Failure& a, const Failure& b) { return a.order < b.order; });
    std::string text = kNotEverythingText;
    for (std::size_t i = 0; i < sorted.size() && i < kListedFailures; ++i) {
        text += "\n" + sorted[i].line;
    }
    if (sorted.size() > kListedFailures) {
        text += "\n... and " + std::to_string(sorted.size() - kListedFailures) + " more";
    }
    return text;
}

} // namespace rq7
