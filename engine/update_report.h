// What a command tells the user at its end: "Done !" only when everything it had to write
// is on the card, otherwise which files were not updated and why, in the order the command
// took them (a file can fail only when its group is put in place, after later files).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "rq7_update.h"

namespace rq7 {

class UpdateReport {
public:
    // order: the file's place in the command (its list entry, its row of the software files).
    void Fail(std::size_t order, std::string cardName, std::string reason);
    // A line that is no failure but must be told (a file removed to make room); shown after
    // the failures, also under "Done !".
    void Note(std::string line);
    bool Complete() const { return failures_.empty(); }
    // The device's files, all count of them asked for under base + folder: when every one was
    // not found there, the folder is missing, and that is what each of them then says.
    void DeviceFolderMissing(std::size_t count, const std::string& base, const std::string& folder);
    bool Failed(std::size_t order) const;
    // "Done !", or "Not everything was updated !" with one line per file, at most
    // kListedFailures of them and then "... and N more" unless every line is asked for. A
    // cause that files share (the card removed, the server not reached) is said once, first,
    // and its files follow by name alone. Every line asked for is the whole account: there
    // any reason that several files share is said once too, as "reason:" with its files
    // under it, so that 120 files not found name the server once.
    std::string Message(bool everyLine = false) const;

    // A stopped command's account: "Stopped: N files were updated" and, when some were not,
    // ", M were not:" with every one of them on a line of its own.
    std::string StoppedMessage(std::size_t updated) const;

    static constexpr std::size_t kListedFailures = 10;

private:
    std::vector<std::string> SortedLines() const;
    std::string Notes() const; // each note on a line of its own, after a line break

    struct Failure {
        std::size_t order;
        std::string name;
        std::string reason;
    };
    // The lines after the title: each common cause with its files, then the other failures.
    std::vector<std::string> GroupedLines(bool everyShared) const;
    std::vector<Failure> failures_;
    std::vector<std::string> notes_;
};

// The closing message of a command on one card: its whole account to ShowAccount, then
// Message as the host lists it.
void ShowReport(UpdateHost& host, const UpdateReport& report);

} // namespace rq7
