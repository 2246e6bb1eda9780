#include "roster/roster.h"
#include "shell/app.h"

namespace roster {

void Roster::upload_student_info() { app_.feature_not_ready("上传学生座位信息"); }

}  // namespace roster
