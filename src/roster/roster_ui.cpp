#include "roster/roster.h"

#include "shell/app.h"

namespace roster {

Roster::Roster(shell::ComputerLabLayout& app) : app_(app) {}

}  // namespace roster
