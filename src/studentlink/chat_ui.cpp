// The chat window: text and pictures to every signed-in student, with the run's history.
// Deliveries go one after another on a sender thread of their own, so the window never waits
// on the network; each result comes back through the UI queue.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <thread>

#include "platform/clipboard_image.h"
#include "platform/files.h"
#include "roster/roster.h"
#include "shell/app.h"
#include "shell/print.h"
#include "studentlink/chat_message.h"
#include "studentlink/studentlink.h"
#include "text/pytext.h"
#include "tk/dialogs.h"
#include "tk/tk.h"
#include "tk/windows.h"

namespace studentlink {

namespace {

// One chat command for a list of machines.
struct ChatJob {
  std::vector<std::string> ips;
  std::string payload;
};

// The sender thread: takes the jobs in order; finished sends go back through `ui`.
class ChatSender {
 public:
  static ChatSender& instance() {
    static ChatSender* s = new ChatSender();  // lives as long as the process, like its thread
    return *s;
  }
  using Report = std::function<void(const std::string& ip, const std::string& error)>;
  void send(ChatJob job, int port, shell::UiHandle ui, Report report) {
    std::lock_guard<std::mutex> lk(mu_);
    jobs_.push_back({std::move(job), port, std::move(ui), std::move(report)});
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    cv_.notify_one();
  }

 private:
  struct Item {
    ChatJob job;
    int port;
    shell::UiHandle ui;
    Report report;
  };
  void run() {
    while (true) {
      Item item;
      {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [&] { return !jobs_.empty(); });
        item = std::move(jobs_.front());
        jobs_.pop_front();
      }
      for (const auto& ip : item.job.ips) {
        net::IoError e = send_one_command(ip, item.port, item.job.payload, 5.0);
        std::string error;
        if (e) {
          error = e.status == net::Status::Timeout ? std::string("timed out") : e.message;
          shell::_original_print({"[消息发送] 发送消息给 " + ip + " 失败: " + error}, {" ", "\n", nullptr, true});
        } else {
          shell::_original_print({"[消息发送] 成功发送消息给 " + ip}, {" ", "\n", nullptr, true});
        }
        item.ui.post([report = item.report, ip, error] { report(ip, error); });
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> jobs_;
  bool started_ = false;
};

// A PNG as a Tk photo image (Tk reads PNG data given as Base64 text).
std::string photo_from_png(tk::Interp& tcl, const std::string& png) {
  return tcl("image", "create", "photo", "-format", "png", "-data", base64_encode(png));
}

}  // namespace

void StudentLink::show_message_window() {
  auto& tcl = app_.interp();
  if (!message_window.empty() && tcl.exists(message_window)) {
    tcl("raise", message_window);
    tcl.try_call({"focus", "-force", message_window});
    return;
  }
  const std::string win = tcl.child_path(".", "message_window");
  tcl("toplevel", win);
  tcl("wm", "title", win, "消息发送 - 教师机");
  tcl("wm", "resizable", win, 1, 1);
  tk::keep_above_main(tcl, win);
  tcl("wm", "protocol", win, "WM_DELETE_WINDOW", tcl.callback([this] { _close_message_window(); }));
  app_._center_window_on_screen(win, 700, 600);
  app_.set_window_icon(win);
  const std::string frame = win + ".main";
  tcl("ttk::frame", frame, "-padding", 10);
  tcl("pack", frame, "-fill", "both", "-expand", 1);
  tcl("grid", "columnconfigure", frame, 0, "-weight", 1);
  tcl("grid", "rowconfigure", frame, 0, "-weight", 2);
  tcl("grid", "rowconfigure", frame, 1, "-weight", 1);

  const std::string hist = frame + ".history";
  tcl("ttk::frame", hist);
  tcl("grid", hist, "-row", 0, "-column", 0, "-sticky", "nsew", "-pady", tk::Arg(std::vector<std::string>{"0", "10"}));
  chat_text = hist + ".text";
  tcl("text", chat_text, "-wrap", "word", "-state", "disabled", "-yscrollcommand", hist + ".sb set");
  tcl("ttk::scrollbar", hist + ".sb", "-orient", "vertical", "-command", chat_text + " yview");
  tcl("pack", hist + ".sb", "-side", "right", "-fill", "y");
  tcl("pack", chat_text, "-side", "left", "-fill", "both", "-expand", 1);
  tcl(chat_text, "tag", "configure", "message", "-foreground", "black", "-font", tk::Arg(std::vector<std::string>{"Arial", "10"}));
  tcl(chat_text, "tag", "configure", "time", "-foreground", "gray", "-font", tk::Arg(std::vector<std::string>{"Arial", "8"}));

  const std::string input = frame + ".input";
  tcl("ttk::frame", input);
  tcl("grid", input, "-row", 1, "-column", 0, "-sticky", "nsew");
  // The buttons are packed first, so that they always get their whole size whatever the font;
  // the input box takes the room that is left.
  const std::string buttons = input + ".buttons";
  tcl("ttk::frame", buttons);
  tcl("pack", buttons, "-side", "right", "-fill", "y");
  tcl("ttk::button", buttons + ".image", "-text", "选择图片", "-command", tcl.callback([this] { send_image_message(); }));
  tcl("pack", buttons + ".image", "-fill", "x", "-pady", tk::Arg(std::vector<std::string>{"0", "5"}));
  tcl("ttk::button", buttons + ".send", "-text", "发送", "-command", tcl.callback([this] { send_text_message(); }));
  tcl("pack", buttons + ".send", "-fill", "x");
  message_input = input + ".text";
  tcl("text", message_input, "-height", 8, "-wrap", "word");
  tcl("pack", message_input, "-side", "left", "-fill", "both", "-expand", 1, "-padx", tk::Arg(std::vector<std::string>{"0", "10"}));
  // Nor can the input row, or the window, be made so small that the buttons are cut.
  auto req = [&](const char* dim, const std::string& w) { return std::stoi(tcl("winfo", dim, w)); };
  const int buttons_w = std::max(req("reqwidth", buttons + ".image"), req("reqwidth", buttons + ".send"));
  const int buttons_h = req("reqheight", buttons + ".image") + 5 + req("reqheight", buttons + ".send");
  tcl("grid", "rowconfigure", frame, 1, "-minsize", buttons_h);
  tcl("wm", "minsize", win, 2 * 10 + 160 + 10 + buttons_w, 2 * 10 + 100 + 10 + buttons_h);

  tcl.bind(message_input, "<Return>", [this](const tk::Event&) { return _on_message_return(); });
  tcl.bind(message_input, "<Shift-Return>", [this](const tk::Event&) { return _on_message_shift_return(); });
  tcl.bind(message_input, "<Control-v>", [this](const tk::Event&) { return _on_message_paste(); });
  tcl.bind(message_input, "<<Paste>>", [this](const tk::Event&) { return _on_message_paste(); });
  message_window = win;
}

void StudentLink::_close_message_window() {
  if (!message_window.empty()) app_.interp().try_call({"destroy", message_window});
  message_window.clear();
  chat_text.clear();
  message_input.clear();
}

std::string StudentLink::_on_message_return() {
  send_text_message();
  return "break";
}

std::string StudentLink::_on_message_shift_return() {
  if (!message_input.empty()) app_.interp()(message_input, "insert", "insert", "\n");
  return "break";
}

void StudentLink::send_image_message() {
  auto& tcl = app_.interp();
  if (message_window.empty() || !tcl.exists(message_window)) return;
  auto on_top = [&](bool top) {
    tcl.try_call({"raise", message_window});
    tcl.try_call({"wm", "attributes", message_window, "-topmost", tk::flag(top)});
  };
  on_top(true);
  tk::DialogRequest req;
  req.kind = tk::DialogKind::OpenFile;
  req.title = "选择要发送的图片";
  req.parent = message_window;
  req.file_types = {{"图片文件", {".png", ".jpg", ".jpeg", ".gif", ".bmp"}}, {"所有文件", {"*"}}};
  auto path = tk::show_dialog(tcl, req);
  if (tcl.exists(message_window)) on_top(true);
  if (path && !path->empty()) {
    try {
      std::error_code ec;
      auto bytes = platform::read_file(*path, &ec);
      if (!bytes) throw std::runtime_error(ec.message() + ": '" + *path + "'");
      check_picture(*bytes);
      _prepare_pending_image(*bytes, std::filesystem::path(*path).filename().string());
    } catch (const std::exception& e) {
      tk::show_error(tcl, "错误", std::string("选择图片失败: ") + e.what(), message_window);
    }
  }
  if (!message_window.empty() && tcl.exists(message_window))
    tcl.try_call({"wm", "attributes", message_window, "-topmost", tk::flag(false)});
}

void StudentLink::_prepare_pending_image(const std::string& image_bytes, const std::string& filename) {
  _pending_image_data = PendingImage{image_bytes, filename};
  auto& tcl = app_.interp();
  if (message_input.empty() || !tcl.exists(message_input)) return;
  tcl(message_input, "delete", "1.0", "end");
  const std::string photo = photo_from_png(tcl, picture_preview_png(image_bytes, 200, 150));
  input_image_references.push_back(photo);
  tcl(message_input, "image", "create", "end", "-image", photo);
}

std::string StudentLink::_on_message_paste() {
  auto& tcl = app_.interp();
  std::string png;
  try {
    // Text this application copied itself is never a picture (and asking our own window
    // through a second connection would wait for an answer this thread has to give).
    std::string owner;
    tcl.try_call({"selection", "own", "-selection", "CLIPBOARD"}, &owner);
    if (!owner.empty()) return "";
    platform::ClipboardPicture pic = platform::ClipboardImage().read();
    if (pic.png) {
      png = *pic.png;
    } else if (!pic.files.empty()) {
      std::error_code ec;
      if (!std::filesystem::is_regular_file(pic.files.front(), ec)) return "";
      auto bytes = platform::read_file(pic.files.front(), &ec);
      if (!bytes) throw std::runtime_error(ec.message());
      png = *bytes;
    } else {
      return "";
    }
  } catch (const std::exception& e) {
    shell::print(std::string("[消息发送] 读取剪贴板图片失败: ") + e.what());
    return "";
  }
  try {
    _prepare_pending_image(picture_as_png(png), clipboard_picture_name());
  } catch (const std::exception& e) {
    shell::print(std::string("[消息发送] 处理剪贴板图片失败: ") + e.what());
    return "";
  }
  return "break";
}

void StudentLink::send_text_message() {
  auto& tcl = app_.interp();
  if (message_input.empty() || !tcl.exists(message_input)) return;
  const std::string typed = text::strip(tcl(message_input, "get", "1.0", "end"));
  if (!_pending_image_data && typed.empty()) return;
  if (_pending_image_data) {
    PendingImage img = std::move(*_pending_image_data);
    const std::string name = img.filename.empty() ? "image.jpg" : img.filename;
    _display_message("教师机", ChatRecord{"image", "教师机", img.data, name, ""});
    ChatRecord current{"image", "教师机", img.data, name, chat_time_now()};
    _broadcast_message(current);
    _pending_image_data.reset();
  } else {
    ChatRecord current{"text", "教师机", typed, "", chat_time_now()};
    _display_message("教师机", current);
    _broadcast_message(current);
  }
  if (!message_input.empty() && tcl.exists(message_input)) tcl(message_input, "delete", "1.0", "end");
}

void StudentLink::_display_message(const std::string& sender, const ChatRecord& message) {
  auto& tcl = app_.interp();
  if (chat_text.empty() || !tcl.exists(chat_text)) return;
  tcl(chat_text, "configure", "-state", "normal");
  const std::string now = chat_time_now();
  tcl(chat_text, "insert", "end", sender + "  " + now + "\n", "time");
  if (message.type == "image") {
    const std::string name = message.filename.empty() ? "image.jpg" : message.filename;
    bool shown = false;
    if (!message.content.empty()) {
      try {
        const std::string photo = photo_from_png(tcl, picture_preview_png(message.content, 400, 300));
        image_references.push_back(photo);
        tcl(chat_text, "image", "create", "end", "-image", photo);
        tcl(chat_text, "insert", "end", "\n[图片: " + name + "]\n\n");
        shown = true;
      } catch (const std::exception&) {
      }
    }
    if (!shown) tcl(chat_text, "insert", "end", "[图片: " + name + "]\n\n", "message");
  } else {
    tcl(chat_text, "insert", "end", message.content + "\n\n", "message");
  }
  tcl(chat_text, "configure", "-state", "disabled");
  tcl(chat_text, "see", "end");
  ChatRecord record = message;
  record.sender = sender;
  record.timestamp = now;
  message_history.push_back(std::move(record));
}

void StudentLink::_broadcast_message(const ChatRecord& latest_message) {
  auto& tcl = app_.interp();
  const auto& rows = app_.roster->student_info;
  if (rows.empty()) {
    tk::show_info(tcl, "提示", "请先导入学生信息", message_window);
    return;
  }
  ChatJob job;
  for (const auto& row : rows) {
    if (!row) continue;
    const bool signed_in = !row->get("正常签到").empty() || !row->get("换座签到").empty();
    const std::string ip = row->get("学生机IP");
    if (signed_in && !ip.empty()) job.ips.push_back(ip);
  }
  if (job.ips.empty()) {
    tk::show_info(tcl, "提示", "没有在线学生", message_window);
    return;
  }
  job.payload = chat_command_json(message_history, latest_message);
  ChatSender::instance().send(std::move(job), app_.options().student_command_port, *ui_,
                              [this](const std::string& ip, const std::string& error) {
                                chat_delivery_log.emplace_back(ip, error);
                              });
}

}  // namespace studentlink
