#include "roster/roster.h"
#include "shell/app.h"

namespace roster {

void Roster::download_template() { app_.feature_not_ready("下载学生座位模版"); }
void Roster::upload_student_info() { app_.feature_not_ready("上传学生座位信息"); }

}  // namespace roster
