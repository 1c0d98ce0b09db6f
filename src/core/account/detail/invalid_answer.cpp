/*
 * Wraps a decoding failure in one user-facing text, keeping the reason as its cause.
 */
#include "core/account/detail/invalid_answer.hpp"

namespace mervik::detail {

Error invalidAnswer(std::string detail) { return invalidAnswer(Error(std::move(detail))); }

Error invalidAnswer(const Error& detail) { return Error("Некорректный ответ сайта Mervik", detail); }

}  // namespace mervik::detail
