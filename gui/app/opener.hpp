// Handing links and programs to the desktop, through GIO.
//
// `open_in_browser` is the window's URL opener: it hands `uri` to the desktop's default handler
// for its scheme (the default browser for web links, found through the XDG data folders'
// desktop entries) and reports whether the handler started. Callers check a link first and
// then pass the serialised form of the URL that passed (`url::serialize_url`), so the handler
// never reads a text that our parser read differently.
//
// `start_menu_entry` starts the app-menu entry whose unlocalised Name, or whose id (the file
// name less ".desktop"), equals `name`; `start_desktop_entry` the entry with the id `id`
// ("org.example.App" for "org.example.App.desktop"). Both start the entry's Exec line as an
// argument vector (never a shell), with no files, standard streams on /dev/null, detached (not
// waited for, reaped by the system), and fail when no such entry exists or its program cannot
// be started.
//
// Thread-safety: any thread.
#pragma once

#include <string>

#include "common/error/error.hpp"

namespace lk::gui {

Result<> open_in_browser(const std::string& uri);

Result<> start_menu_entry(const std::string& name);
Result<> start_desktop_entry(const std::string& id);

}  // namespace lk::gui
