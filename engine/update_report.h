// What a command tells the user at its end: "Done !" only when everything it had to write
// is on the card, otherwise which files were not updated and why, in the order the command
// took them (a file can fail only when its group is put in place, after later files).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace rq7 {

class UpdateReport {
public:
    // order: the file's place in the command (its list entry, its row of the software files).
    void Fail(std::size_t order, std::string cardName, std::string reason);
    // A line that is no failure but must be told (a file removed to make room); shown after
    // the failures, also under "Done !".
    void Note(std::string line);
    bool Complete() const { return failures_.empty(); }
    bool Failed(std::size_t order) const;
    // "Done !", or "Not everything was updated !" with one line per file, at most
    // kListedFailures of them and then "... and N more" unless every line is asked for. A
    // cause that files share (the card removed, the server not reached) is said once, first,
    // and its files follow by name alone.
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
    std::vector<std::string> GroupedLines() const;
    std::vector<Failure> failures_;
    std::vector<std::string> notes_;
};

} // namespace rq7
