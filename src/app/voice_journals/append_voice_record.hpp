#pragma once
// The journal files: "Mervik"/"logs" in the user's configuration folder, one JSON object per
// line, each file rotated to its name + ".1" once it has grown past about 1 MiB, so at most two
// generations of each exist. Every append of this process, to either file, runs under one lock;
// other processes (account windows) append to the same files, a line at a time.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include <boost/json/object.hpp>

#include "util/result.hpp"

namespace mervik::journals {

// The user's configuration folder, or why it cannot be found.
using ConfigFolder = std::function<Result<std::filesystem::path>()>;

inline constexpr std::string_view kP2PJournalFile = "voice-p2p.jsonl";
inline constexpr std::string_view kWebRTCJournalFile = "voice-webrtc.jsonl";
// A file larger than this becomes the ".1" generation before the next line is appended.
inline constexpr std::uintmax_t kJournalRotateAbove = 1'048'575;

// <config>/Mervik/logs.
std::filesystem::path voiceLogsFolder(const std::filesystem::path& config);

// Appends `record` as one line to `fileName` in the logs folder, making the folder (owner-only)
// and the file (owner read/write) when missing and rotating a full file first. Any failure is
// returned: finding the folder, making it, examining or renaming the file, writing, closing.
// Blocks on the disk; thread-safe.
[[nodiscard]] Result<void> appendVoiceRecord(const ConfigFolder& config, std::string_view fileName,
                                             const boost::json::object& record);

}  // namespace mervik::journals
