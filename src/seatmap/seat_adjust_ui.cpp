// Adjust mode: the positioning grid, adding, deleting and renumbering seats, and the positions
// file that keeps the room from one run to the next.
#include <algorithm>
#include <filesystem>

#include "platform/files.h"
#include "roster/roster_file.h"
#include "seatmap/layout.h"
#include "seatmap/positions_file.h"
#include "seatmap/seatmap.h"
#include "shell/app.h"
#include "shell/print.h"
#include "text/pytext.h"
#include "tk/dialogs.h"
#include "tk/tk.h"

namespace seatmap {

namespace fs = std::filesystem;

void SeatMap::toggle_adjust_mode() {
  auto& tcl = app_.interp();
  adjust_mode = !adjust_mode;
  const std::string label = adjust_mode ? "退出调整模式" : "学生机位置调整";
  if (!app_.adjust_pos_btn.empty() && tcl.exists(app_.adjust_pos_btn)) tcl(app_.adjust_pos_btn, "configure", "-text", label);
  if (adjust_mode) {
    auto [w, h] = screen_size();
    RoomGeometry g = room_geometry(w, h);
    draw_grid(w, h, g.cell_size, g.start_x, g.start_y);
  } else {
    for (int item : grid_items) tcl.try_call({canvas, "delete", item});
    grid_items.clear();
    save_computer_positions();
  }
}

void SeatMap::add_computer() {
  if (!adjust_mode) return;
  auto [w, h] = screen_size();
  RoomGeometry g = room_geometry(w, h);
  const double c = g.cell_size;
  const double x = snap_to_lattice(empty_click_x, lattice_first(g.start_x, c), c);
  const double y = snap_to_lattice(empty_click_y, lattice_first(g.start_y, c), c);
  long long highest = 0;
  for (const auto& key : computer_texts.keys())
    if (auto n = text::parse_int(key)) highest = std::max<long long>(highest, *n);
  const std::string id = seat_id(highest + 1);
  create_seat(id, x, y, c, false);
  computer_positions.set(id, Position{x, y});
  if (!active_computers) {
    active_computers.emplace();
    for (const auto& slot : computers) active_computers->push_back(seat_id(slot.id));
  }
  if (std::find(active_computers->begin(), active_computers->end(), id) == active_computers->end())
    active_computers->push_back(id);
  app_.interp().try_call({empty_context_menu, "unpost"});
}

void SeatMap::delete_computer() {
  if (!adjust_mode || !clicked_computer_id) return;
  auto& tcl = app_.interp();
  const std::string id = *clicked_computer_id;
  if (const int* rect = computer_rects.get(id)) {
    tcl.try_call({canvas, "delete", *rect});
    computer_rects.erase(id);
  }
  if (SeatItems* items = computer_texts.get(id)) {
    std::vector<int> all = items->all_items();
    delete_items(all);
    computer_texts.erase(id);
  }
  computer_positions.erase(id);
  if (!active_computers) active_computers = computer_texts.keys();
  active_computers->erase(std::remove(active_computers->begin(), active_computers->end(), id), active_computers->end());
  renumber_computers();
  tcl.try_call({context_menu, "unpost"});
}

void SeatMap::renumber_computers() {
  std::vector<long long> current;
  for (const auto& key : computer_texts.keys())
    if (auto n = text::parse_int(key)) current.push_back(*n);
  std::sort(current.begin(), current.end());
  for (std::size_t k = 0; k < current.size(); ++k) {
    const std::string old_id = seat_id(current[k]);
    const std::string new_id = seat_id(static_cast<long long>(k + 1));
    if (old_id == new_id) continue;
    if (const SeatItems* items = computer_texts.get(old_id)) {
      set_seat_text(*items, items->id_text, new_id);
      computer_texts.rekey(old_id, new_id);
    }
    computer_rects.rekey(old_id, new_id);
    computer_positions.rekey(old_id, new_id);
  }
  active_computers = computer_texts.keys();
}

void SeatMap::save_computer_positions() {
  const fs::path path = app_.options().work_dir / kPositionsFileName;
  const std::string content =
      positions_file_text(computer_positions, active_computers ? *active_computers : computer_texts.keys());
  try {
    std::error_code ec;
    // A file that could not be used at start-up is kept beside the new one.
    if (positions_file_refused_ && fs::exists(path, ec)) roster::keep_original_copy(path);
    fs::path tmp = path;
    tmp += ".tmp";
    if (!platform::write_temp_file(tmp, content, &ec)) throw fs::filesystem_error("写入临时文件失败", tmp, ec);
    fs::rename(tmp, path, ec);
    if (ec) {
      fs::remove(tmp);
      throw fs::filesystem_error("替换文件失败", path, ec);
    }
    positions_file_refused_ = false;
    shell::print("计算机位置和活动状态已保存");
  } catch (const std::exception& e) {
    shell::print(std::string("保存计算机位置失败: ") + e.what());
    tk::show_error(app_.interp(), "保存失败", std::string("保存计算机位置失败: ") + e.what());
  }
}

void SeatMap::load_computer_positions() {
  const fs::path path = app_.options().work_dir / kPositionsFileName;
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  try {
    auto content = platform::read_file(path, &ec);
    if (!content) throw fs::filesystem_error("无法读取文件", path, ec);
    PositionsDocument doc = parse_positions_file(*content);
    computer_positions = std::move(doc.positions);
    if (doc.old_format) {
      shell::print("已加载计算机位置信息(旧格式)");
    } else {
      if (doc.active_computers) active_computers = std::move(doc.active_computers);
      shell::print("已加载计算机位置信息和活动状态");
    }
  } catch (const std::exception& e) {
    shell::print(std::string("加载计算机位置失败: ") + e.what());
    computer_positions.clear();
    active_computers.reset();
    positions_file_refused_ = true;
    // Told once the main loop runs: no modal box while the window is being built.
    std::string message = "学生机位置文件无法使用，已按默认布局显示座位：\n" + path.string() + "\n原因：" + e.what() +
                          "\n\n退出调整模式保存座位位置时，原文件会先在旁边保留一份副本。";
    app_.ui_handle().post([this, message] { tk::show_warning(app_.interp(), "提示", message); });
  }
}

}  // namespace seatmap
