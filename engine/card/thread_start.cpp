#include "thread_start.h"

#include <malloc.h>

#include <mutex>
#include <new>
#include <system_error>
#include <utility>

namespace rq7 {

namespace {

std::mutex refusalMutex;
std::function<bool(const char*)> refusal;

bool Refused(const char* what) {
    const std::lock_guard lock(refusalMutex);
    return refusal && refusal(what);
}

} // namespace

bool StartThread(std::thread& thread, const char* what, std::function<void()> work) {
    // Every thread of its own would get a heap of its own, each keeping what it freed: a long
    // list's second run would hold several of them. They share the one heap instead.
    static const bool fewHeaps = ::mallopt(M_ARENA_MAX, 1) == 1;
    (void)fewHeaps;
    if (Refused(what)) {
        return false;
    }
    try {
        thread = std::thread(std::move(work));
        return true;
    } catch (const std::system_error&) {
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void SetThreadStartRefusal(std::function<bool(const char*)> refuse) {
    const std::lock_guard lock(refusalMutex);
    refusal = std::move(refuse);
}

} // namespace rq7
