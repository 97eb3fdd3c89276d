// The progress bar as a screen reader reads it: its value text is the run's numbers the bar
// shows (the file, its bytes, the speed, the time left), and its percentage while none.
#pragma once

namespace rq7::ui {

// Once per process, before the bar is first asked for by an assistive technology.
void InstallAccessibleProgress();

} // namespace rq7::ui
