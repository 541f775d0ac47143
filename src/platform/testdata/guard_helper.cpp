// Test helper: starts an orphan guard, registers `sh -c 'sleep 600 & sleep 600'` (or the
// script given as the second argument) with it, prints the group id and the guardian's
// pid, then waits to be killed (mode "wait") or, once its standard input closes, leaves
// with _exit() and no clean-up (mode "_exit").
#include <unistd.h>

#include <cstdio>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/orphan_guard.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "wait";
  boost::asio::io_context io;
  auto guard = tw::platform::OrphanGuard::start();
  if (!guard->active()) return 2;
  tw::platform::SpawnOptions o;
  o.program = "sh";
  o.args = {"-c", argc > 2 ? argv[2] : "sleep 600 & sleep 600"};
  o.out = tw::platform::Stdio::kNull;
  o.err = tw::platform::Stdio::kNull;
  // Only the guardian may end the tree: the parent-death signal would hide its failure.
  o.die_with_parent = false;
  o.guard = guard;
  auto child = tw::platform::ChildProcess::spawn(o, io.get_executor());
  std::printf("%d %d\n", static_cast<int>(child.pgid()), static_cast<int>(guard->guardian_pid()));
  std::fflush(stdout);
  char buf[16];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  if (mode == "_exit") ::_exit(0);
  for (;;) ::pause();
}
