// The homework service on the application: the queue and its worker, the upload's hooks into
// the roster and the seat map, and the voice announcer with its beep.
#include "homework/homework.h"

#include "homework/leftovers.h"
#include "homework/stored_names.h"
#include "platform/desktop.h"
#include "seatmap/seatmap.h"
#include "shell/app.h"
#include "shell/print.h"
#include "studentlink/studentlink.h"
#include "tk/tk.h"

namespace homework {

// The beep hook holds its own copy of the UI handle and a plain pointer to the interpreter, so it
// does not depend on ui_, but the interpreter has to outlive it.
Homework::Homework(shell::ComputerLabLayout& app)
    : app_(app), ui_(std::make_unique<shell::UiHandle>(app.ui_handle())) {
  voice_backends.make_engine = make_espeak_engine;
  // The beep is the UI thread's bell: the voice thread only asks for it.
  voice_backends.beep = [ui = *ui_, interp = &app.interp()] {
    ui.post([interp] { interp->try_call({"bell"}); });
  };
  folder_opener = platform::open_in_file_manager;
  // What uploads and grade write-backs of an earlier run left when it was killed.
  sweep_homework_leftovers(app.program_folder());
}

// The queue ends first because its worker calls back into this object: an upload still running
// could have voice() build a new announcer after the reset.
Homework::~Homework() {
  stop_submissions();
  tk::Interp& tcl = app_.interp();
  for (const std::string& w : {homework_settings_window, grade_registration_window})
    if (!w.empty()) tcl.try_call({"destroy", w});
  std::lock_guard<std::mutex> lk(voice_mu_);
  voice_.reset();
}

// ---- submissions ----

void Homework::_start_homework_worker() {
  // A second call keeps the running queue and its waiting submissions.
  if (queue_) return;
  queue_ = std::make_unique<SubmissionQueue>(queue_options, [this](net::Socket& conn, const std::string& initial) {
    handle_homework_submit(conn, initial);
  });
  queue_->_start_homework_worker();
}

void Homework::_enqueue_homework_submit(net::Socket conn, const std::string& initial_buffer_utf8) {
  if (!queue_) return;  // no worker: the connection is closed
  queue_->_enqueue_homework_submit(std::move(conn), initial_buffer_utf8);
}

void Homework::stop_submissions() {
  if (queue_) queue_->stop();
}

std::optional<HomeworkSettingsRecord> Homework::get_homework_submit_settings() {
  // The qualification is needed: inside the class the plain name finds this member, which takes no
  // folder.
  return homework::get_homework_submit_settings(app_.program_folder());
}

// Built anew for each submission, so upload_timeout_s and sync_files are read as that submission
// starts. The hooks run on the worker thread and hold this object by pointer; the seat text is
// therefore posted to the UI thread instead of being set directly.
UploadHooks Homework::upload_hooks() {
  UploadHooks h;
  h.settings = [this] { return get_homework_submit_settings(); };
  h.student_info_by_ip = [this](const std::string& ip) { return app_.studentlink->get_student_info_by_ip(ip); };
  h.seat_by_ip = [this](const std::string& ip) { return app_.studentlink->get_seat_by_ip(ip); };
  h.mark_submitted = [this](const std::string& seat) { update_homework_submit_status(seat, true); };
  h.announce = [this](const std::string& name) { add_voice_announcement(name); };
  h.time_stamp = name_time_stamp;
  h.io_timeout_s = upload_timeout_s;
  h.sync_files = sync_files;
  // The turn belongs to the queue and is only lent to the upload.
  if (queue_) h.turn = &queue_->turn();
  return h;
}

void Homework::handle_homework_submit(net::Socket& conn, const std::string& initial_buffer_utf8) {
  homework::handle_homework_submit(conn, initial_buffer_utf8, upload_hooks());
}

// The seat number is copied into the posted call, which may run after the caller's string is gone.
// The inner handler catches errors of the drawing on the UI thread, the outer one those of the
// posting itself.
void Homework::update_homework_submit_status(const std::string& seat_number, bool is_submitted) {
  try {
    ui_->post([this, seat_number, is_submitted] {
      try {
        // The seat map may not exist yet, and the seat may be unknown or have no homework text;
        // either way nothing is changed.
        if (seat_number.empty() || !app_.seatmap) return;
        const seatmap::SeatItems* items = app_.seatmap->computer_texts.get(seat_number);
        if (!items || !items->homework_text) return;
        app_.interp()(app_.seatmap->canvas, "itemconfigure", *items->homework_text, "-fill", "black");
        app_.seatmap->set_seat_text(*items, *items->homework_text, is_submitted ? "作业已提交" : "");
      } catch (const std::exception& e) {
        shell::print(std::string("[教师端调试] 更新作业提交状态时出错: ") + e.what());
      }
    });
  } catch (const std::exception& e) {
    shell::print(std::string("[教师端调试] 调度更新作业提交状态时出错: ") + e.what());
  }
}

// ---- voice ----

VoiceAnnouncer& Homework::voice() {
  // The lock covers the creation, as the upload worker and other threads may ask first at the same
  // time. The reference outlives the lock because voice_ is reset only in the destructor.
  std::lock_guard<std::mutex> lk(voice_mu_);
  if (!voice_) voice_ = std::make_unique<VoiceAnnouncer>(voice_options, voice_backends);
  return *voice_;
}

void Homework::add_voice_announcement(const std::string& name) { voice().add_voice_announcement(name); }

void Homework::_reset_voice_dedup() { voice()._reset_voice_dedup(); }

// Goes through voice(), so stopping before the first announcement builds an announcer too.
void Homework::_stop_voice_thread() { voice()._stop_voice_thread(); }

}  // namespace homework
