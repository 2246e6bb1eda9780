// What the status server hands to the homework service, in the form this build has until the
// homework service itself comes: the submission settings read from the settings file, and a
// submission that is answered and closed at once because nobody can receive it yet.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "net/socket.h"
#include "text/pyjson.h"

namespace studentlink {

// config/homework_submit.ini under the program folder, section HomeworkSubmitSettings, as a
// map of the ten settings with their defaults; none when the file or the section is missing
// or the file cannot be read (the failure is printed).
std::optional<text::Json> get_homework_submit_settings(const std::filesystem::path& program_folder);

// The reply to "GET_HOMEWORK_SETTINGS" (without the end mark): the settings, or the error
// object when there are none.
std::string homework_settings_reply(const std::filesystem::path& program_folder);

// A submission that cannot be received yet: the student is told its place (0), is let go and
// gets the service's failure reply; the connection is then closed cleanly. Blocks for at most
// about `timeout_s` (run it off the status server's thread).
void answer_unserved_homework_submit(net::Socket conn, const std::string& initial_data, double timeout_s = 2.0);

}  // namespace studentlink
