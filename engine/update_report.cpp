/*
 * Collects what went wrong while a command ran and turns it into the closing text. Fail and Note
 * only append, so entries stand in the order they came; the sorting by place in the command
 * happens on a copy when the text is made. DeviceFolderMissing rewrites reasons already recorded,
 * so it has to run after the failures it judges and before a message is built. Message groups
 * files by shared cause, StoppedMessage lists them one by one, and both end with the notes.
 */
#include "update_report.h"

#include <algorithm>
#include <map>

#include "messages.h"
#include "update_rules.h"

namespace rq7 {

void UpdateReport::Fail(std::size_t order, std::string cardName, std::string reason) {
    failures_.push_back({order, std::move(cardName), std::move(reason)});
}

void UpdateReport::Note(std::string line) {
    notes_.push_back(std::move(line));
}

void UpdateReport::DeviceFolderMissing(std::size_t count, const std::string& base,
                                       const std::string& folder) {
    // Reasons are compared as whole sentences, so this works only for failures recorded with the
    // wording DescribeFailure gives a 404 for the same base. A 410 carries its own number in the
    // text and does not match.
    const std::string notFound = DescribeFailure(DownloadFailure::HttpStatus, 404, {}, base);
    // The zero check matters because all_of is true for an empty list. With count 3 and two
    // failures one file did arrive, so the folder exists and the reasons stay as they are.
    if (count == 0 || failures_.size() != count ||
        !std::all_of(failures_.begin(), failures_.end(),
                     [&](const Failure& failure) { return failure.reason == notFound; })) {
        return;
    }
    for (Failure& failure : failures_) {
        failure.reason = NoDeviceFolderReason(base, folder);
    }
}

bool UpdateReport::Failed(std::size_t order) const {
    return std::any_of(failures_.begin(), failures_.end(),
                       [order](const Failure& failure) { return failure.order == order; });
}

std::vector<std::string> UpdateReport::SortedLines() const {
    std::vector<Failure> sorted = failures_;
    // Stable, so that two failures with the same order stay in the sequence they were recorded.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Failure& a, const Failure& b) { return a.order < b.order; });
    std::vector<std::string> lines;
    lines.reserve(sorted.size());
    for (Failure& failure : sorted) {
        lines.push_back(failure.name + ": " + failure.reason);
    }
    return lines;
}

std::vector<std::string> UpdateReport::GroupedLines(bool everyShared) const {
    std::vector<Failure> sorted = failures_;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Failure& a, const Failure& b) { return a.order < b.order; });
    std::vector<std::string> lines;
    std::vector<std::string> causes; // in the order they first came
    for (const Failure& failure : sorted) {
        const std::string cause = CommonCauseOf(failure.reason);
        // Compared by the cause's sentence, which is empty for a reason that belongs to one file
        // alone.
        if (!cause.empty() && std::find(causes.begin(), causes.end(), cause) == causes.end()) {
            causes.push_back(cause);
        }
    }
    for (const std::string& cause : causes) {
        lines.push_back(cause);
        for (const Failure& failure : sorted) {
            if (CommonCauseOf(failure.reason) == cause) {
                lines.push_back(failure.name);
            }
        }
    }
    // The other reasons, each in the place of its first file. In the whole account a reason
    // that several files share is said once, with its files under it.
    std::map<std::string, std::vector<std::string>> filesOf;
    for (const Failure& failure : sorted) {
        if (CommonCauseOf(failure.reason).empty()) {
            filesOf[failure.reason].push_back(failure.name);
        }
    }
    for (const Failure& failure : sorted) {
        const auto files = filesOf.find(failure.reason);
        if (files == filesOf.end()) {
            continue; // a common cause, or a shared reason said already
        }
        // Without everyShared nothing is erased from the map, so each file finds its reason again
        // and gets a full line.
        if (!everyShared || files->second.size() == 1) {
            lines.push_back(failure.name + ": " + failure.reason);
            continue;
        }
        lines.push_back(failure.reason + ":");
        lines.insert(lines.end(), files->second.begin(), files->second.end());
        // Once the group is written its entry goes, which makes the later files with this reason
        // skip above.
        filesOf.erase(files);
    }
    return lines;
}

std::string UpdateReport::Notes() const {
    std::string notes;
    for (const std::string& note : notes_) {
        // The break comes before the note, so the result can be appended to a text as it is, and
        // is empty without notes.
        notes += "\n" + note;
    }
    return notes;
}

std::string UpdateReport::Message(bool everyLine) const {
    const std::string notes = Notes();
    if (failures_.empty()) {
        return kDoneText + notes;
    }
    const std::vector<std::string> lines = GroupedLines(everyLine);
    std::string text = kNotEverythingText;
    // The causes said first count among the lines, so the box never grows past its limit.
    const std::size_t listed = everyLine ? lines.size() : kListedFailures;
    for (std::size_t i = 0; i < lines.size() && i < listed; ++i) {
        text += "\n" + lines[i];
    }
    // The rest is counted in lines, not files: one cause with 11 files makes 12 lines, of which
    // the cause and nine names are shown, then "... and 2 more".
    if (lines.size() > listed) {
        text += "\n... and " + std::to_string(lines.size() - listed) + " more";
    }
    return text + notes;
}

std::string UpdateReport::StoppedMessage(std::size_t updated) const {
    std::string text = "Stopped: " + std::to_string(updated) +
                       (updated == 1 ? " file was updated" : " files were updated");
    if (failures_.empty()) {
        return text + Notes();
    }
    // Each count picks its own verb: one file updated and two failed gives "Stopped: 1 file was
    // updated, 2 were not:".
    text += ", " + std::to_string(failures_.size()) + (failures_.size() == 1 ? " was" : " were") +
            " not:";
    for (const std::string& line : SortedLines()) {
        text += "\n" + line;
    }
    return text + Notes();
}

void ShowReport(UpdateHost& host, const UpdateReport& report) {
    host.ShowAccount(report.Message(true));
    host.ShowMessage(report.Message(host.ListsEveryFailure()));
}

} // namespace rq7
