// The chat command on the student command port, and the picture work of the chat window:
// decoding, previews scaled to fit a box, PNG re-encoding.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "studentlink/studentlink.h"
#include "text/pyjson.h"

namespace studentlink {

std::string base64_encode(std::string_view bytes);

// A history record as it travels ("history"), or the current message ("current_message"):
// pictures carry their bytes as Base64 text followed by "is_base64": true.
text::Json chat_record_json(const ChatRecord& r, bool as_current);

// The whole chat command: {"command": "chat_message", "data": {"type": "chat_message",
// "history": [...], "current_message": {...}}}, UTF-8, non-ASCII as it is.
std::string chat_command_json(const std::vector<ChatRecord>& history, const ChatRecord& current);

// Local time "%Y-%m-%d %H:%M:%S", and the "clipboard_%Y%m%d_%H%M%S.png" name of a pasted picture.
std::string chat_time_now();
std::string clipboard_picture_name();

// Pictures (any format the image library reads). Each throws std::runtime_error with the
// library's message when the bytes are no picture.
void check_picture(const std::string& bytes);
// A PNG copy scaled down to fit within max_w x max_h, aspect kept, never enlarged (Lanczos).
std::string picture_preview_png(const std::string& bytes, int max_w, int max_h);
// The picture re-encoded as PNG.
std::string picture_as_png(const std::string& bytes);

}  // namespace studentlink
