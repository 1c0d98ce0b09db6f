#pragma once
// The text rules for what users send and save: file names and the text of voice replies.

#include <string_view>

namespace mervik {

// True when `name` may name a file to send or save: valid UTF-8, at most kFileNameMaxBytes
// bytes, not blank after trimming white space, neither "." nor "..", none of "/", "\" and ":",
// and no control character (U+0000 to U+001F, U+007F to U+009F).
[[nodiscard]] bool ValidName(std::string_view name);

// True when `text` may be sent as a voice reply: valid UTF-8, at most kVoiceReplyMaxBytes
// bytes, and no control character (line breaks and tabs included).
[[nodiscard]] bool ValidVoiceReply(std::string_view text);

}  // namespace mervik
