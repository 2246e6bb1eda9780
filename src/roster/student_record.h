// The roster: one StudentInfoRecord per student row, shared by the seat map, the sign-in
// server, the records and the writers. Rows are held by shared pointer so that every part of
// the console that holds a row sees the same object.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace roster {

// The nine roster columns in their standard order.
inline const std::vector<std::string>& roster_columns() {
  static const std::vector<std::string> cols = {"班级", "姓名", "座位号", "学生机IP", "正常签到",
                                                "换座签到", "换座原因", "签到时间", "未签到"};
  return cols;
}

// One roster row: column name to text, in column order. A row read from a file carries that
// file's column names; a missing field reads as the empty text.
class StudentInfoRecord {
 public:
  StudentInfoRecord() = default;
  explicit StudentInfoRecord(std::vector<std::pair<std::string, std::string>> fields) : fields_(std::move(fields)) {}

  std::string get(std::string_view key) const {
    for (auto& kv : fields_)
      if (kv.first == key) return kv.second;
    return {};
  }
  bool has(std::string_view key) const {
    for (auto& kv : fields_)
      if (kv.first == key) return true;
    return false;
  }
  // Sets a field; a new key goes to the end.
  void set(std::string_view key, std::string value) {
    for (auto& kv : fields_)
      if (kv.first == key) {
        kv.second = std::move(value);
        return;
      }
    fields_.emplace_back(std::string(key), std::move(value));
  }
  void erase(std::string_view key) {
    for (auto it = fields_.begin(); it != fields_.end(); ++it)
      if (it->first == key) {
        fields_.erase(it);
        return;
      }
  }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

using StudentInfoRow = std::shared_ptr<StudentInfoRecord>;
using StudentInfo = std::vector<StudentInfoRow>;

}  // namespace roster
