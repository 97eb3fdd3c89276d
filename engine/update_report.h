// What a command tells the user at its end: "Done !" only when everything it had to write
// is on the card, otherwise which files were not updated and why.
#pragma once

#include <string>
#include <vector>

namespace rq7 {

class UpdateReport {
public:
    void Fail(std::string cardName, std::string reason);
    bool Complete() const { return failures_.empty(); }
    // "Done !", or "Not everything was updated !" with one line per file, at most
    // kListedFailures of them and then "... and N more".
    std::string Message() const;

    static constexpr std::size_t kListedFailures = 10;

private:
    std::vector<std::string> failures_;
};

} // namespace rq7
