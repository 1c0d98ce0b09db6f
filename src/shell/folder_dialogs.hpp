#pragma once
// File dialogs of the browser host answered from a folder, so that a program driving the page
// (a browser test) can script them: each dialog takes its answer from the file "open" or "save"
// in the folder and removes it, and appends what it was asked to the file "asked" as one JSON
// line ({"dialog", "title", "suggestedName"}). The answer is the chosen path; an empty answer is
// a cancelled dialog; no answer file is an error, so a dialog nobody prepared for fails clearly.

#include <filesystem>
#include <memory>

#include "shell/browser_shell.hpp"

namespace mervik::shell {

// Wrapped by a dialog that found no answer in its folder.
extern const Error errNoDialogAnswer;

std::shared_ptr<DialogProvider> folderDialogs(std::filesystem::path folder);

}  // namespace mervik::shell
