#include "broadcast/floating_ball.h"

#include "tk/tk.h"

namespace broadcast {

FloatingBall::FloatingBall(tk::Interp& main_window, std::string icon_path)
    : main_window_(main_window), icon_path_(std::move(icon_path)) {}

}  // namespace broadcast
