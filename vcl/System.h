// The start of the run-time and its end, around the program's entry routine.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// The start-up error box's text:
//   "Exception <class> in module <module> at <offset>." CR LF
//   "<message><.>" CR LF
// offset as eight upper-case hexadecimal digits; "." when the message is not
// empty and does not end with a full stop; at most 1023 characters.
std::string StartupErrorText(const std::string& className, const std::string& module,
                             std::uintptr_t offset, const std::string& message);

// Runs the program's entry routine: starts Qt and the application object,
// runs body, then tears everything down. A failure that leaves body ends
// the run with the start-up error box ("Application Error") and status 1;
// otherwise the status is 0. Where no window can be created at all (no
// display), the start-up error text goes to stderr and the status is 1.
// Qt is given the program's name only, never the rest of the command line.
// SIGTERM, SIGHUP, SIGINT and the session manager's end of the session end
// any message box that is up, run the teardown at once and end the process
// with the run's status: 0, or 1 when the start has failed and its error box
// is up. Every end is bounded (TEndOfSession): a waiting database call is
// cancelled, the connections are closed by force when the process still runs
// a while later, and a while after that the process ends without the rest
// of the teardown. A save of the session changes nothing and asks the
// session manager never to restart the program.
int RunProgram(int& argc, char** argv, const std::function<void()>& body);
