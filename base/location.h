// Where a task was posted from: FROM_HERE names the enclosing function.
#ifndef BASE_LOCATION_H_
#define BASE_LOCATION_H_

namespace base {

struct Location {
  const char* function_name = nullptr;
  const char* file_name = nullptr;
  int line_number = 0;
};

}  // namespace base

#define FROM_HERE (::base::Location{__func__, __FILE__, __LINE__})

#endif  // BASE_LOCATION_H_
