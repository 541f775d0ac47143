// The PATH a start completes in the background. Learning the folders of the user's login
// shell takes a shell start (5-20 ms), which the page's first load need not wait for:
// the program listens and prints its address meanwhile, and whatever reads PATH to start
// a child or to find a program waits until the folders are in. Nothing else in the
// process writes the environment while PATH is being completed.
#pragma once

#include <chrono>
#include <functional>

namespace tw::platform {

// From now on readers of PATH wait for settle_path. Call before any other thread runs.
void hold_path();
// Runs the PATH edits queued meanwhile, in order, then lets the readers on.
void settle_path();
// Returns once PATH is complete: at once when nothing holds it, on the thread that
// completes it, or after `limit` (the completion has its own time-out; this one only
// keeps a reader from waiting for ever on a start that went wrong).
void wait_for_settled_path(std::chrono::milliseconds limit = std::chrono::seconds(10));
// An edit of PATH (a folder appended): now when PATH is complete, else after the
// completion, so that it lands on the completed value.
void when_path_settled(std::function<void()> edit);
// The calling thread completes PATH: its own reads do not wait.
void completing_path_on_this_thread();

}  // namespace tw::platform
