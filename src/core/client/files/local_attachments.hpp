#pragma once
// Rules of saving a local attachment copy where the user chooses.

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace mervik {

// The active account's attachments cannot be reached through the given session or account.
extern const Error errLocalAttachmentsUnavailable;  // "Локальные вложения аккаунта недоступны"

// The name the save dialog offers for `suggested`: the name itself when it is a valid file name
// (ValidName), a plain relative name (no drive, root or ".." part, not a reserved device name
// such as "CON" or "lpt1.txt") without any of < > | ? * and the double quote; else "Вложение".
std::string defaultSaveName(std::string_view suggested);

}  // namespace mervik
