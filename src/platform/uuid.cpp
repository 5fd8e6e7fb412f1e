/*
 * Turns a random value from libuuid into 36 characters, dropping the terminating null.
 */
#include "platform/uuid.h"

#include <uuid/uuid.h>

namespace morvane::platform {

std::string randomUUIDString() {
  uuid_t value;
  uuid_generate_random(value);
  char text[37];
  uuid_unparse_upper(value, text);
  return std::string(text, 36);
}

}  // namespace morvane::platform
