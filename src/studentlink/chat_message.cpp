#include "studentlink/chat_message.h"

#include <ctime>
#include <mutex>
#include <stdexcept>

#include <vips/vips.h>

#include "platform/image_library.h"

#include "seatmap/seat_rules.h"

namespace studentlink {

std::string base64_encode(std::string_view in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += i + 1 < in.size() ? tbl[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

text::Json chat_record_json(const ChatRecord& r, bool as_current) {
  text::Json j = text::Json::object();
  j["type"] = r.type;
  if (r.type != "image") {
    j["sender"] = r.sender;
    j["content"] = r.content;
    j["timestamp"] = r.timestamp;
    return j;
  }
  if (as_current) j["sender"] = r.sender;
  j["content"] = base64_encode(r.content);
  j["filename"] = r.filename;
  if (!as_current) j["sender"] = r.sender;
  j["timestamp"] = r.timestamp;
  if (!r.content.empty()) j["is_base64"] = true;
  return j;
}

std::string chat_command_json(const std::vector<ChatRecord>& history, const ChatRecord& current) {
  text::Json data = text::Json::object();
  data["type"] = "chat_message";
  data["history"] = text::Json::array();
  for (const auto& r : history) data["history"].push_back(chat_record_json(r, false));
  data["current_message"] = chat_record_json(current, true);
  text::Json cmd = text::Json::object();
  cmd["command"] = "chat_message";
  cmd["data"] = std::move(data);
  return text::json_dumps(cmd, {.ensure_ascii = false});
}

namespace {

std::string local_time(const char* fmt) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

// An image over `bytes` (which must outlive it); unreferenced when the holder goes.
struct Img {
  VipsImage* p = nullptr;
  ~Img() {
    if (p) g_object_unref(p);
  }
};

void load(const std::string& bytes, Img& img) {
  platform::vips_ready();
  if (bytes.empty()) throw std::runtime_error("cannot identify image file (empty)");
  img.p = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  if (!img.p) platform::vips_failed("cannot identify image file");
}

std::string save_png(VipsImage* im) {
  void* buf = nullptr;
  size_t len = 0;
  if (vips_pngsave_buffer(im, &buf, &len, nullptr)) platform::vips_failed("cannot write PNG");
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

}  // namespace

std::string chat_time_now() { return seatmap::now_stamp(); }
std::string clipboard_picture_name() { return "clipboard_" + local_time("%Y%m%d_%H%M%S") + ".png"; }

void check_picture(const std::string& bytes) {
  Img img;
  load(bytes, img);
}

std::string picture_preview_png(const std::string& bytes, int max_w, int max_h) {
  Img img;
  load(bytes, img);
  const int w = vips_image_get_width(img.p), h = vips_image_get_height(img.p);
  double scale = std::min(static_cast<double>(max_w) / w, static_cast<double>(max_h) / h);
  if (scale >= 1.0) return save_png(img.p);
  Img small;
  if (vips_resize(img.p, &small.p, scale, "kernel", VIPS_KERNEL_LANCZOS3, nullptr)) platform::vips_failed("cannot scale the picture");
  return save_png(small.p);
}

std::string picture_as_png(const std::string& bytes) {
  Img img;
  load(bytes, img);
  return save_png(img.p);
}

}  // namespace studentlink
