/*
 * Defines the error for protected data that fails to open.
 */
#include "platform/data_protection.hpp"

namespace mervik {

const Error errProtectedDataInvalid("protected data is damaged or was sealed with another key");

}  // namespace mervik
