// The page's reference images (testing/page_host/shots/NAME.png) and the one comparison every
// test of the page's pixels uses: the page host's cases and the window's own tests.
//
// `check_snapshot` takes a snapshot of the visible part of a web view (running the GTK main loop
// until it arrives) and compares it with the reference NAME.png. Two images match when they
// have the same size and at most 0.01 % of the pixels (34 of 480 x 720) have a channel that
// differs by more than 40 of 255: antialiasing may wobble, a glyph that changes weight moves
// more than that. A snapshot that differs, or has no reference, is written to
// `artefact_dir`/NAME.png; with LK_PAGE_SHOTS_UPDATE=1 in the environment it replaces the
// reference instead.
//
// Test helper; GTK main thread only.
#pragma once

#include <filesystem>
#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace lk::testing {

// The folder of the reference images.
std::filesystem::path page_shots_dir();

// "" when the snapshot matches its reference; else why, naming the artefact written.
std::string check_snapshot(WebKitWebView* view, const std::string& name, const std::filesystem::path& artefact_dir);

}  // namespace lk::testing
