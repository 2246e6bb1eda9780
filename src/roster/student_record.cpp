#include "roster/student_record.h"
