#include "studentlink/studentlink.h"
