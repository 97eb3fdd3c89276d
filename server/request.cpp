#include "request.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "attempt_options.h"
#include "attempt_outcome.h"
#include "busy_answer.h"
#include "http_fields.h"

namespace rq7 {

namespace {

constexpr int kWaitSliceMs = 50;

// If-None-Match compares weakly: W/"x" names the same version as "x".
bool SameTag(const std::string& a, const std::string& b) {
    const auto strong = [](const std::string& tag) {
        return tag.rfind("W/", 0) == 0 ? tag.substr(2) : tag;
    };
    return strong(a) == strong(b);
}

// Whether the request of the attempt on easy went out, and how many connections it opened.
void ConnectionOf(CURL* easy, long& connects, bool& sent) {
    long size = 0;
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
    curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &size);
    sent = size > 0;
}

} // namespace

Request::Request(DownloadClient& client, std::string url, Validators ifChanged)
    : client_(client), url_(std::move(url)), https_(IsHttps(url_)), body_(client.AheadBudget()),
      ifChanged_(std::move(ifChanged)),
      headOnly_(ifChanged_.etag.empty() && !ifChanged_.lastModified.empty()) {
    client_.Register(this);
}

Request::~Request() {
    Detach();
    client_.Unregister(this);
}

void Request::Queue() {
    if (state_ == State::Idle) {
        state_ = State::Queued;
    }
}

PlaceView Request::Place() const {
    return {.running = Active(),
            .queued = state_ == State::Queued && !HeldBackForBudget(),
            .holdsPause = state_ == State::RetryWaiting && turnAwayPause_,
            .started = body_.Delivered() > 0,
            .aheadPaused = aheadPaused_};
}

bool Request::HeldBackForBudget() const {
    // Over HTTP/2 a stream ahead of its turn cannot be paused without curl keeping what the
    // server goes on sending it: while the budget is full, such a request is not started.
    return client_.Multiplexed() && !reading_ && !body_.BacklogHasRoom();
}

void Request::YieldToBudget() {
    long connects = 0;
    curl_easy_getinfo(Easy(), CURLINFO_NUM_CONNECTS, &connects);
    client_.CountConnections(connects);
    // What is held stays: the next attempt asks for the rest. What waited as sent is asked
    // again with it.
    Detach();
    state_ = State::Queued;
}

void Request::TakePlace() {
    if (!reading_ && !Start()) {
        Fail(DownloadFailure::Other);
    }
}

std::size_t Request::OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
    return static_cast<Request*>(self)->TakeHeader(std::string_view(data, size * count));
}

std::size_t Request::TakeHeader(std::string_view line) {
    activity_ = true;
    if (line.substr(0, 5) == "HTTP/") {
        // A new response begins (after a redirect or an interim 1xx): forget the last one.
        inHeaders_ = true;
        accepted_ = false;
        sawResponse_ = true;
        return line.size();
    }
    if (!inHeaders_ || (line != "\r\n" && line != "\n")) {
        return line.size(); // curl keeps the fields; trailers say nothing about the file
    }
    inHeaders_ = false;
    head_ = ReadResponseHead(Easy());
    if (head_.status >= 200) {
        client_.CountAnswer(head_.http2);
    }
    if (head_.status == 416 && !sentIfRange_.empty()) {
        // The rest asked for is not there (the file is shorter now): begin the file anew.
        StartOverNow();
        return 0;
    }
    if (head_.status >= 200 && head_.status <= 299 && !AcceptResponse()) {
        return 0; // aborts the attempt before a byte of the body is taken
    }
    return line.size();
}

bool Request::StartOverNow() {
    if (body_.Delivered() > 0) {
        return Refuse(DownloadFailure::StartOver); // the caller must begin anew
    }
    body_.DropHeld();
    restartNow_ = true; // not a retry: the next attempt asks for the whole file
    return Refuse(DownloadFailure::None);
}

bool Request::AcceptResponse() {
    accepted_ = true;
    httpStatus_ = head_.status;
    const Intake intake = JudgeResponse(head_, body_.Held(asked_), sentIfRange_,
                                        body_.Delivered() > 0, headOnly_ || unframedTaken_);
    if (intake.kind == IntakeKind::Unsupported) {
        return Refuse(DownloadFailure::UnsupportedEncoding);
    }
    if (intake.kind == IntakeKind::Unframed) {
        return Refuse(DownloadFailure::LengthUnknown);
    }
    body_.BeginResponse(intake.coding);
    switch (intake.kind) {
    case IntakeKind::Unsupported:
    case IntakeKind::Unframed:
    case IntakeKind::Fail:
        return Refuse(DownloadFailure::Other);
    case IntakeKind::StartOver:
        return StartOverNow();
    case IntakeKind::Resume:
        body_.ResumeAt(intake.skip);
        return true;
    case IntakeKind::Whole:
        break;
    }
    if (intake.dropHeld) {
        body_.DropHeld();
    }
    const bool encoded = intake.coding != BodyCoding::Identity;
    // An encoded body's length counts encoded bytes; its own stream end tells instead.
    body_.TakeWhole(head_.etag, encoded, encoded || head_.status == 206 ? -1 : head_.contentLength);
    return true;
}

std::size_t Request::OnBody(char* data, std::size_t size, std::size_t count, void* self) {
    return static_cast<Request*>(self)->TakeBody(data, size * count);
}

bool Request::Took(Taken taken) {
    switch (taken) {
    case Taken::Ok:
        return true;
    case Taken::Damaged:
        return Refuse(DownloadFailure::Damaged);
    case Taken::Differs:
        return StartOverNow(); // the server changed the bytes and kept their tag
    }
    return false;
}

std::size_t Request::TakeBody(const char* data, std::size_t length) {
    if (discarding_) {
        return length;
    }
    activity_ = true;
    if (!accepted_) {
        long status = 0;
        curl_easy_getinfo(Easy(), CURLINFO_RESPONSE_CODE, &status);
        httpStatus_ = status;
        // An error page is never the file: refuse it before any of it is taken.
        if (status < 200 || status > 299) {
            rejected_ = true;
            return 0;
        }
        head_.status = status;
        if (!AcceptResponse()) {
            return 0;
        }
    }
    if (body_.HavePending()) {
        // curl keeps this push as sent until the caller has taken the last one: at most one
        // receive buffer waits there, however well the body compresses.
        (reading_ ? paused_ : aheadPaused_) = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    const auto* in = reinterpret_cast<const std::uint8_t*>(data);
    if (!reading_) {
        // Ahead of its turn: decoded into the backlog as far as its budget allows; the rest
        // waits as sent, and curl with it.
        if (!Took(body_.PushAhead(in, length, client_.Staging()))) {
            return 0;
        }
        aheadPaused_ = body_.HavePending();
        return length;
    }
    if (!Took(body_.Push(in, length))) {
        return 0;
    }
    if (body_.HavePending()) {
        paused_ = true;
    }
    return length;
}

bool Request::Start() {
    if (slot_ == nullptr) {
        slot_ = client_.TakeSlot();
        if (slot_ == nullptr) {
            return false;
        }
    }
    CURL* easy = slot_->easy;
    const TransferSettings& settings = client_.Settings();
    slot_->errorBuffer[0] = '\0';
    othersAtStart_ = client_.RunningBesides(*this);
    attemptStart_ = Clock::now();
    answersAtStart_ = client_.Answers();
    facts_ = {};
    head_.retryAfter.clear();
    sawResponse_ = false;
    rejected_ = false;
    refusal_ = DownloadFailure::None;
    restartNow_ = false;
    inHeaders_ = false;
    accepted_ = false;
    head_.status = 0;
    head_.redirected = false;
    head_.location.clear();
    paused_ = false;
    aheadPaused_ = false;
    activity_ = true; // a new attempt starts its own stall clock
    lastActivity_ = Clock::now();
    body_.BeginAttempt();

    if (https_ && !settings.caFile.empty()) {
        if (const int problem = CaFileProblem(settings.caFile); problem != 0) {
            detail_ = settings.caFile + ": " + std::strerror(problem);
            refusal_ = DownloadFailure::CaFile;
            return false;
        }
    }
    if (!settings.proxy.problem.empty()) {
        detail_ = settings.proxy.problem;
        refusal_ = DownloadFailure::ProxyInvalid;
        return false;
    }
    ProxyRoute route = RouteFor(settings.proxy, url_);
    proxyShown_ = route.shown;
    proxyFacts_ = ProxyFacts{!route.shown.empty(), route.credentials, route.socksResolvesHere, 0};
    const bool direct = route.Direct();

    if (headers_ != nullptr) {
        curl_slist_free_all(headers_);
        headers_ = nullptr;
    }
    configured_ = true;
    sentIfRange_ = IfRangeFor(body_.Held());
    asked_ = sentIfRange_.empty() ? 0 : ResumeOffset(body_.Received());
    const AttemptOptions options{.url = url_,
                                 .https = https_,
                                 .settings = settings,
                                 .freshConnect = freshConnect_,
                                 .headOnly = headOnly_,
                                 .ifChanged = ifChanged_,
                                 .ifRange = sentIfRange_,
                                 .rangeFrom = asked_,
                                 .owner = this,
                                 .onBody = &Request::OnBody,
                                 .onHeader = &Request::OnHeader,
                                 .proxy = std::move(route)};
    freshConnect_ = false;
    if (!SetAttemptOptions(easy, options, headers_)) {
        return false;
    }
    // Connections opened ahead go to the server's own address: never with a proxy.
    client_.AttemptBegins(https_ || !direct, Pending());
    if (!client_.Attach(easy)) {
        return false;
    }
    attached_ = true;
    state_ = State::Running;
    return true;
}

void Request::Detach() {
    if (slot_ == nullptr) {
        return;
    }
    if (attached_) {
        if (paused_ || aheadPaused_) {
            // What curl holds of a paused transfer it keeps in buffers of the handle that
            // its removal does not free (libcurl 7.88): handed over and dropped first.
            discarding_ = true;
            curl_easy_pause(slot_->easy, CURLPAUSE_CONT);
            discarding_ = false;
        }
        client_.Remove(slot_->easy);
        attached_ = false;
    }
    if (configured_) {
        // The handle outlives this request: nothing may point back at it.
        curl_easy_setopt(slot_->easy, CURLOPT_WRITEDATA, nullptr);
        curl_easy_setopt(slot_->easy, CURLOPT_HEADERDATA, nullptr);
        curl_easy_setopt(slot_->easy, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(slot_->easy, CURLOPT_PRIVATE, nullptr);
        configured_ = false;
    }
    if (headers_ != nullptr) {
        curl_slist_free_all(headers_);
        headers_ = nullptr;
    }
    client_.GiveBack(slot_);
    slot_ = nullptr;
    paused_ = false;
    aheadPaused_ = false;
}

void Request::GiveUpPlace() {
    Detach();
    body_.DropHeld();
    state_ = State::Queued;
}

bool Request::TurnedAway(DownloadFailure failure) const {
    return rq7::TurnedAway({.failure = failure,
                            .httpStatus = httpStatus_,
                            .sawResponse = sawResponse_,
                            .turnedAway = turnedAway_,
                            .othersAtStart = othersAtStart_,
                            .othersNow = client_.RunningBesides(*this)});
}

bool Request::LeftInTheQueue(Clock::time_point now) const {
    UnansweredFacts facts;
    facts.multiplexed = client_.Multiplexed();
    facts.waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - attemptStart_);
    facts.answeredMeanwhile = client_.Answers() - answersAtStart_;
    if (facts.waited < kUnansweredFor) {
        return false; // the common case, without asking curl
    }
    ConnectionOf(Easy(), facts.connects, facts.requestSent);
    return rq7::LeftInTheQueue(facts);
}

bool Request::SettleBusy(DownloadFailure failure) {
    if (failure != DownloadFailure::HttpStatus) {
        return false;
    }
    const BusyDecision busy = DecideBusy(httpStatus_, head_.retryAfter, std::time(nullptr),
                                         busyWaits_, attempt_ + 1, client_.Settings().retryPause);
    switch (busy.step) {
    case BusyStep::NotBusy:
        return false;
    case BusyStep::Wait:
        // The server said when: not this file's fault, and no try is used.
        ++busyWaits_;
        state_ = State::RetryWaiting;
        retryAt_ = Clock::now() + busy.wait;
        detail_.clear();
        Detach();
        return true;
    case BusyStep::TooLong:
        facts_.askedWait = busy.asked;
        Fail(DownloadFailure::Busy);
        return true;
    case BusyStep::UseTry:
        if (TurnedAway(failure)) {
            return false; // a further connection turned away: fewer connections instead
        }
        if (attempt_ < client_.Settings().retries) {
            ++attempt_;
            state_ = State::RetryWaiting;
            retryAt_ = Clock::now() + busy.wait;
            Detach();
        } else {
            Fail(failure);
        }
        return true;
    }
    return false;
}

void Request::Tick(Clock::time_point now) {
    if (state_ == State::RetryWaiting && now >= retryAt_) {
        state_ = State::Queued;
        turnAwayPause_ = false;
        return;
    }
    if (!reading_ && (state_ == State::Running || state_ == State::Draining) &&
        body_.HavePending() && body_.BacklogHasRoom() && !StoreAhead()) {
        EndAttempt(refusal_);
        return;
    }
    if (!reading_ && state_ == State::Draining && !body_.HavePending()) {
        Settle(Verdict()); // everything of the attempt is in the backlog
        return;
    }
    if (state_ != State::Running) {
        return;
    }
    if (aheadPaused_) {
        if (!body_.HavePending() && body_.BacklogHasRoom()) {
            // Room again: curl may hand the body on.
            aheadPaused_ = false;
            lastActivity_ = now;
            curl_easy_pause(slot_->easy, CURLPAUSE_CONT);
        } else if (head_.http2) {
            YieldToBudget();
        }
        return;
    }
    if (paused_) {
        return; // waiting for its caller, not for the server
    }
    if (!sawResponse_ && LeftInTheQueue(now)) {
        EndAttempt(DownloadFailure::BrokeOff); // turned away, in effect (Settle)
        return;
    }
    if (activity_) {
        activity_ = false;
        lastActivity_ = now;
    } else if (now - lastActivity_ > client_.Settings().stallTimeout) {
        // A stall is a broken transfer that has not noticed yet: the same retries apply.
        EndAttempt(DownloadFailure::Stalled);
    }
}

void Request::Finished(CURLcode code) {
    if (code != CURLE_OK) {
        detail_ = slot_->errorBuffer[0] != '\0' ? slot_->errorBuffer : curl_easy_strerror(code);
    }
    long status = 0;
    curl_easy_getinfo(Easy(), CURLINFO_RESPONSE_CODE, &status);
    if (status != 0) {
        httpStatus_ = status;
    }
    long connects = 0;
    curl_easy_getinfo(Easy(), CURLINFO_NUM_CONNECTS, &connects);
    AttemptFacts facts;
    facts.code = code;
    facts.status = status;
    facts.httpStatus = httpStatus_;
    facts.responseStatus = head_.status;
    facts.headOnly = headOnly_;
    facts.sameDescription =
        head_.lastModified == ifChanged_.lastModified && head_.contentLength == ifChanged_.length;
    facts.turnedAwayIfStatus = TurnedAway(DownloadFailure::HttpStatus);
    facts.conditional = !ifChanged_.Empty();
    facts.otherTag = status == 304 && !ifChanged_.etag.empty() && !head_.etag.empty() &&
                     !SameTag(head_.etag, ifChanged_.etag);
    facts.sawResponse = sawResponse_;
    facts.rejected = rejected_;
    facts.refusal = refusal_;
    facts.error.code = code;
    facts.error.httpsRequest = https_;
    facts.error.reachedServer = connects > 0 || sawResponse_;
    // While it follows redirects curl does not report the target it refused
    // (CURLINFO_REDIRECT_URL stays empty); the redirect's Location header names it.
    facts.error.redirectTarget = head_.redirected ? head_.location : std::string();
    facts.proxy = proxyFacts_;
    curl_easy_getinfo(Easy(), CURLINFO_HTTP_CONNECTCODE, &facts.proxy.connectStatus);
    const DownloadFailure failure = JudgeAttempt(facts);
    if (failure == DownloadFailure::NotHttp) {
        freshConnect_ = true; // what the connection still held was not this answer
    }
    if (failure != DownloadFailure::TooManyRedirects && failure != DownloadFailure::BadRedirect &&
        failure != DownloadFailure::Unencrypted) {
        // After a redirect, the server that failed is the one it led to: curl's address of
        // the attempt is the redirect's target by now.
        char* effective = nullptr;
        curl_easy_getinfo(Easy(), CURLINFO_EFFECTIVE_URL, &effective);
        if (effective != nullptr && effective != url_) {
            facts_.failedAt = effective;
        }
    }
    EndAttempt(failure);
}

void Request::EndAttempt(DownloadFailure failure) {
    if (attached_) {
        ConnectionOf(Easy(), attemptConnects_, attemptSent_);
        client_.CountConnections(attemptConnects_);
        client_.Remove(Easy());
        attached_ = false;
    }
    if (failure == DownloadFailure::None && !restartNow_ && body_.HavePending()) {
        state_ = State::Draining; // the verdict waits for the rest to be decoded
        return;
    }
    Settle(failure == DownloadFailure::None && !restartNow_ ? Verdict() : failure);
}

void Request::Settle(DownloadFailure failure) {
    if (!restartNow_ && SettleBusy(failure)) {
        return;
    }
    const bool deadKept = DeadKeptConnection(failure, {.sawResponse = sawResponse_,
                                                       .requestSent = attemptSent_,
                                                       .connects = attemptConnects_,
                                                       .freshStarts = freshStarts_});
    switch (AfterAttempt(restartNow_, failure, TurnedAway(failure),
                         attempt_ < client_.Settings().retries, deadKept)) {
    case NextStep::AskWhole:
        // Not a retry: the next attempt asks for the whole file and cannot end here again.
        if (!Start()) {
            Fail(refusal_ != DownloadFailure::None ? refusal_ : DownloadFailure::Other);
        }
        return;
    case NextStep::End:
        state_ = State::Ended;
        Detach();
        body_.Release();
        return;
    case NextStep::NewConnection:
        ++freshStarts_;
        freshConnect_ = true;
        detail_.clear();
        state_ = State::Queued; // asked again as soon as a place is free
        Detach();
        return;
    case NextStep::TurnedAway: {
        // Not this file's fault: fewer connections from now on, and this file asks again
        // when a place is free, without using up one of its tries.
        ++turnedAway_;
        const int others = client_.RunningBesides(*this);
        client_.LowerLimit(others);
        detail_.clear();
        httpStatus_ = 0;
        if (others == 0) {
            // Nothing else waits for a place to free: a pause (no try) lets the server take
            // the connections that just closed off its count.
            state_ = State::RetryWaiting;
            retryAt_ = Clock::now() + client_.Settings().retryPause;
            turnAwayPause_ = true;
        } else {
            state_ = State::Queued;
        }
        Detach();
        return;
    }
    case NextStep::Retry:
        ++attempt_;
        state_ = State::RetryWaiting;
        retryAt_ = Clock::now() + client_.Settings().retryPause;
        Detach();
        return;
    case NextStep::Fail:
        break;
    }
    Fail(failure);
}

ReadResult Request::Read(std::uint8_t* buffer, std::size_t capacity) {
    if (state_ == State::Failed) {
        return {};
    }
    body_.BeginRead(buffer, capacity);
    reading_ = true;
    lastActivity_ = Clock::now(); // the time spent away from the reads is not a stall
    while (!body_.BacklogBroken() && !body_.Full() && body_.BacklogEmpty()) {
        if ((state_ == State::Idle || state_ == State::Queued) && client_.WaitForPlace(*this)) {
            client_.Drive();
            if (!client_.KeepGoing(TransferStatus{body_.Received(), body_.Total()}, true)) {
                Fail(DownloadFailure::Stopped);
                break;
            }
            if (state_ == State::Idle || state_ == State::Queued) {
                client_.Poll(std::chrono::milliseconds(kWaitSliceMs));
            }
            continue;
        }
        if (state_ == State::Idle || state_ == State::Queued) {
            // This file's turn: it does not wait behind files read later.
            const int givenUp = client_.MakeRoomFor(*this);
            if (!Start()) {
                Fail(refusal_ != DownloadFailure::None ? refusal_ : DownloadFailure::Other);
                break;
            }
            // The server may not have seen those connections close yet.
            othersAtStart_ += givenUp;
        }
        if (state_ != State::Running && state_ != State::Draining &&
            state_ != State::RetryWaiting) {
            break;
        }
        if (body_.HavePending() && !Drain()) {
            // What waited was refused (damaged, or another version than the part held).
            EndAttempt(refusal_);
            continue;
        }
        if (body_.Full() || body_.HavePending()) {
            break;
        }
        if (state_ == State::Draining) {
            Settle(Verdict()); // everything of the attempt is decoded
            continue;
        }
        if (state_ == State::Running && (paused_ || aheadPaused_)) {
            paused_ = false;
            aheadPaused_ = false;
            curl_easy_pause(Easy(), CURLPAUSE_CONT);
            if (body_.Full() || body_.HavePending()) {
                break;
            }
        }
        client_.Drive();
        if (state_ == State::Failed || state_ == State::Ended || state_ == State::Draining ||
            body_.Full() || paused_) {
            continue;
        }
        if (!client_.KeepGoing(TransferStatus{body_.Received(), body_.Total()},
                               state_ == State::RetryWaiting)) {
            Fail(DownloadFailure::Stopped);
            break;
        }
        auto wait = std::chrono::milliseconds(kWaitSliceMs);
        if (state_ == State::RetryWaiting) {
            wait = std::clamp(
                std::chrono::duration_cast<std::chrono::milliseconds>(retryAt_ - Clock::now()),
                std::chrono::milliseconds(0), wait);
        }
        client_.Poll(wait);
    }
    reading_ = false;
    if (body_.BacklogBroken() && state_ != State::Failed) {
        if (facts_.folder = body_.BacklogFullFolder(); !facts_.folder.empty()) {
            Fail(DownloadFailure::ComputerFull);
        } else {
            detail_ = "the part kept on the computer could not be read back";
            Fail(DownloadFailure::Other);
        }
    }
    if (state_ == State::Failed) {
        // A failed read reports no bytes; whatever reached the buffer is not the file.
        body_.AbandonRead();
        return {};
    }
    return {true, body_.EndRead()};
}

} // namespace rq7
