#pragma once
// Qt's own messages go to the program's log at the level each has (debug,
// information, warning, critical as error), not to the terminal. Lines
// start with "[Qt] " (and the category where it is not the default one).
namespace pm {

// Installs the route for the whole process (idempotent).
void routeQtMessagesToLog();

}  // namespace pm
