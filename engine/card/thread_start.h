// Threads started so that a computer that cannot start one more (its limits reached, memory
// short) fails one piece of work with a reason instead of ending the process.
#pragma once

#include <functional>
#include <thread>

namespace rq7 {

// Starts work on thread; false, with nothing started, when the computer could not start one.
// what names the work ("lane", "batch", "check").
bool StartThread(std::thread& thread, const char* what, std::function<void()> work);

// For tests: refuse is asked before each start whether it fails as the computer's would; an
// empty function lets every start through.
void SetThreadStartRefusal(std::function<bool(const char* what)> refuse);

} // namespace rq7
