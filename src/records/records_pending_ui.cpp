// The records' operations that this build does not have yet, in their least form.
#include "records/records.h"
#include "shell/app.h"

namespace records {

Records::Records(shell::ComputerLabLayout& app) : app_(app) {}
Records::~Records() = default;

void Records::note_sign_in_activity() {}
void Records::_draw_signin_log_tip() {}
void Records::_draw_signin_countdown() {}
void Records::_clear_signin_log_tip() { signin_log_tip_text.clear(); }
void Records::open_statistics_window() { app_.feature_not_ready("统计报告"); }

}  // namespace records
