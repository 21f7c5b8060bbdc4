#pragma once

// libzip helpers shared by the .cpp files that open containers. Internal: it
// pulls in libzip's header, so only .cpp files include it.

#include <zip.h>

#include <string>

namespace vesk::format_detail {

// libzip's text for an error code returned by zip_open.
inline std::string zip_message(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string msg = zip_error_strerror(&e);
  zip_error_fini(&e);
  return msg;
}

}  // namespace vesk::format_detail
