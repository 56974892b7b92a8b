#pragma once
// The page of the autostart help window as rich text: whether autostart is recorded, the command it
// runs, and the ways to make the program start at login by hand on Windows and on Linux, filled in with
// this installation's command and paths. Pure once given the facts: any thread.
#include <QString>
#include <filesystem>
#include <string>

#include "ui/theme.h"

namespace kestrel::ui {

struct AutostartFacts {
    std::string status_code;             // on, off or disabled
    std::string command;                 // the autostart command
    std::filesystem::path program;       // the program's executable
    std::filesystem::path desktop_file;  // the Linux autostart desktop entry
    std::string desktop_entry;           // its lines, as the program writes them
    std::filesystem::path home;          // the user's home folder, for "~" in the shell steps
};

// This installation's facts, read now (GUI thread: the autostart status).
AutostartFacts autostart_facts();

QString autostart_page(const AutostartFacts& facts, const Palette& palette);

// A path as one word of a POSIX shell: as it is when that is safe, otherwise in single quotes.
QString shell_word(const QString& text);

}  // namespace kestrel::ui
