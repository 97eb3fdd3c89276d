#include <memory>
#include <string>
#include <vector>

#include "card/card.h"
#include "card_check.h"
#include "card_set.h"
#include "command_guard.h"
#include "fan_out.h"
#include "messages.h"
#include "rq7_update.h"
#include "update_report.h"

namespace rq7 {

namespace {

constexpr const char* kMarkers[] = {"F0.com", "F1.com"};

// Both markers on one card, as empty new copies renamed over the old ones: a link named like a
// marker is replaced, never written through. It runs on the card's own lane, so that a card
// that stops answering meanwhile is left behind and the others go on.
void WriteMarkers(SetCard& card) {
    RemoveStaleTemporaries(card.root);
    std::size_t order = 0;
    for (const char* name : kMarkers) {
        auto writer =
            std::make_unique<CardFileWriter>(CardPath(card.root, name), card.guard->Device());
        if (const CardStatus opened = writer->Open(); !opened.ok) {
            card.report.Fail(order, name, opened.reason);
        } else {
            card.batch->Add(std::move(writer), name, order);
        }
        ++order;
    }
    card.batch->Commit();
}

CommandResult WriteMarkerFilesOnCards(UpdateHost& host, const std::vector<std::string>& cardRoots,
                                      std::vector<CardResult>* each) {
    const std::vector<std::string> roots = DistinctCardRoots(cardRoots);
    SetOutcome outcome(roots);
    Cards set;
    std::vector<CheckedCard> checked = CheckCards(host, "r", roots, false);
    for (std::size_t i = 0; i < roots.size(); ++i) {
        if (!PassedCheck(checked[i], i, outcome)) {
            continue;
        }
        CardCheck& check = checked[i].check;
        check.serialFile.reset();
        set.Add(roots[i], std::move(check.card), i, roots.size(), false);
    }
    if (!set.cards.empty()) {
        FanOut::Start(set.All(), WriteMarkers)->End();
        std::vector<Todo> markers;
        for (std::size_t i = 0; i < std::size(kMarkers); ++i) {
            markers.push_back({i, kMarkers[i], {}});
        }
        set.Report(outcome, markers, host.ListsEveryFailure());
    }
    // Markers that are written say nothing; a card that is not done, or several cards, do.
    if (outcome.Result(nullptr) != CommandResult::Done || roots.size() > 1) {
        outcome.Show(host);
    }
    return outcome.Result(each);
}

} // namespace

CommandResult WriteMarkerFiles(UpdateHost& host, const std::vector<std::string>& cardRoots,
                               std::vector<CardResult>* each) {
    return Guarded(host, [&] { return WriteMarkerFilesOnCards(host, cardRoots, each); });
}

} // namespace rq7
