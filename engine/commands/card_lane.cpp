#include "card_lane.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <utility>

#include "manuals_update.h"
#include "update_rules.h"

namespace rq7 {

namespace {

// The card's free space in the file's folder; none when it cannot be looked at.
std::uint64_t FreeBeside(const std::filesystem::path& path) {
    struct statvfs fs {};
    if (::statvfs(path.parent_path().c_str(), &fs) != 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(fs.f_bavail) * (fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize);
}

} // namespace

void KeepArrived(SetCard& card) {
    card.batch->Commit();
    for (const Downloaded& file : card.downloaded) {
        card.arrived.insert(file.order);
    }
    card.keptUpdated = UpdatedCount(card.downloaded, card.report);
    RecordDownloads(card.downloaded, card.report, *card.guard, card.root, *card.records);
    card.kept = true;
}

void BreakLane(SetCard& card, const std::string& reason) {
    if (!card.broken.empty()) {
        return;
    }
    card.broken = reason;
    if (card.batch) {
        card.batch->Abandon();
    }
    // What had arrived whole was dropped with the batch: it keeps its old copy.
    for (const Downloaded& file : card.downloaded) {
        if (!card.report.Failed(file.order)) {
            card.report.Fail(
                file.order,
                std::filesystem::path(file.path).lexically_relative(card.root).generic_string(),
                reason);
        }
    }
    card.downloaded.clear();
    card.noRoom.clear();
}

void PrepareTask(SetCard& card, CardTask& task, bool targetOnly) {
    if (task.kind != CardTask::Kind::Write) {
        return;
    }
    if (task.checkTarget) {
        const CardPathCheck target = CheckCardTarget(card.root, task.relative);
        if (target.status != CardPathStatus::Ok) {
            task.kind = CardTask::Kind::Fail;
            task.reason = TargetProblem(*card.guard, target, task.relative);
            return;
        }
        task.path = target.Target();
    } else if (task.path.empty()) {
        task.path = CardPath(card.root, task.relative);
    }
    if (!targetOnly && task.askRecords) {
        const std::optional<RecordedFile> record = card.records->Find(task.relative);
        task.ask = AskIfChanged(record, StateOf(task.path));
        if (!task.ask.Empty()) {
            // Read on the card's own check threads while earlier files are asked for.
            task.check = card.checks ? card.checks->Queue(task.path, record->hash) : nullptr;
            if (!task.check) {
                task.ask = AskIfChanged(record, task.path);
            }
        }
    }
}

void LaneFile::Start(SetCard& card, std::shared_ptr<const FileJob> job, std::size_t lane) {
    Drop();
    job_ = std::move(job);
    task_ = &job_->cards[lane];
    const CardTask& task = *task_;
    if (!card.broken.empty() && task.kind != CardTask::Kind::None) {
        card.report.Fail(job_->order, job_->name, card.broken);
        task_ = nullptr;
        return;
    }
    if (task.kind == CardTask::Kind::Fail) {
        card.report.Fail(job_->order, job_->name, task.reason);
        return;
    }
    if (task.kind == CardTask::Kind::Current) {
        card.current.insert(job_->order);
        return;
    }
    if (task.kind != CardTask::Kind::Write) {
        return;
    }
    // Nothing more is written on a card that is gone, nor anywhere else.
    card.gone = card.gone || !card.guard->StillThere();
    if (card.gone) {
        status_ = CardStatus::FromError(ENODEV);
        return;
    }
    if (card.guard->Failing()) {
        status_ = CardStatus::FromError(EIO); // nothing more goes onto it
        return;
    }
    if (task.secondTry) {
        // The copies waiting in the batch hold room that their old files give back once in
        // place.
        card.batch->Commit();
    }
    // An announced length the card cannot take is refused before a byte is written.
    if (job_->length >= 0 && !CardCouldHold(*card.batch, *card.guard, card.room.get(), task.path,
                                            static_cast<std::uint64_t>(job_->length))) {
        status_ = CardStatus::Failed(kTooLargeForCardReason);
        return;
    }
    const std::filesystem::path folder = task.path.parent_path();
    if (card.touched.insert(folder).second) {
        RemoveStaleTemporaries(folder);
    }
    if (task.secondTry) {
        // Kept on the computer, no larger than the card could give it with the old copy's
        // room and what the unlisted files give.
        copy_ = std::make_unique<HeldCopy>();
        copy_->SetLimit(RoomFor(task.path, card.guard->Device()) +
                        (card.room ? card.room->Available() : 0));
        status_ = copy_->Open();
    } else {
        writer_ = std::make_unique<CardFileWriter>(task.path, card.guard->Device());
        status_ = writer_->Open();
    }
    if (!status_.ok) {
        writer_.reset(); // the writer removes its temporary
        copy_.reset();
    }
}

void LaneFile::Append(const std::uint8_t* data, std::size_t count) {
    if (writer_) {
        status_ = writer_->Append(data, count);
    } else if (copy_) {
        status_ = copy_->Append(data, count);
    }
    if (!status_.ok) {
        writer_.reset();
        copy_.reset();
    }
}

void LaneFile::Done(SetCard& card, const Validators& got) {
    if (task_ == nullptr || task_->kind != CardTask::Kind::Write) {
        End();
        return;
    }
    const CardTask& task = *task_;
    if (writer_) {
        const std::uint64_t hash = writer_->Hash();
        card.batch->Add(std::move(writer_), job_->name, job_->order);
        card.downloaded.push_back({job_->order, task.path, got, hash});
    } else if (copy_) {
        const dev_t device = card.guard->Device();
        CardStatus status = CardStatus::FromError(ENOSPC);
        if (FreeBeside(task.path) >= copy_->Size()) {
            // Room beside the old copy after all: it stays until the new one is whole.
            CardFileWriter writer(task.path, device);
            status = writer.Open();
            status = status.ok ? copy_->WriteTo(writer) : status;
            status = status.ok ? CardWriteBatch::PutInPlace(writer) : status;
        }
        if (!status.ok && status.error == ENOSPC) {
            // Should the command be killed once the old file is gone, the next run finds it.
            status = card.guard->StillThere() ? copy_->NoteTarget(card.guard->Serial(), task.path)
                                              : CardStatus::FromError(ENODEV);
            if (status.ok) {
                RoomMaker* const room = card.room.get();
                const std::string& name = job_->name;
                status = PutHeldCopyInPlace(*copy_, task.path, device,
                                            [room, &name](std::uint64_t needed) {
                                                return room != nullptr && room->Make(needed, name);
                                            });
            }
        }
        if (status.ok) {
            card.downloaded.push_back({job_->order, task.path, got, copy_->Hash()});
        } else {
            status_ = status;
            Judge(card);
        }
    } else if (!status_.ok) {
        Judge(card);
    }
    End();
}

void LaneFile::Failed(SetCard& card, const std::string& reason) {
    writer_.reset();
    copy_.reset();
    if (task_ != nullptr && task_->kind == CardTask::Kind::Write) {
        if (!status_.ok) {
            Judge(card);
        } else {
            card.report.Fail(job_->order, job_->name, reason);
        }
    }
    End();
}

void LaneFile::Drop() {
    End();
}

void LaneFile::End() {
    writer_.reset(); // a writer not handed on removes its temporary
    copy_.reset();
    task_ = nullptr;
    status_ = CardStatus::Ok();
}

void LaneFile::Judge(SetCard& card) {
    const CardStatus status = ClassifiedCardFailure(*card.guard, task_->path, status_);
    if (!status.stopped && status.error == ENOSPC && !task_->secondTry) {
        card.noRoom.push_back(
            {job_->url, CardFile{task_->path, job_->name, job_->order, task_->ask}});
        return;
    }
    card.report.Fail(job_->order, job_->name, status.reason);
    card.gone = card.gone || status.error == ENODEV;
    card.goneSeen = card.gone;
}

} // namespace rq7
