/*
 * Renders a web view to an image and judges it against a stored PNG. check_snapshot gets a surface
 * from snapshot, which turns WebKit's asynchronous call into a waiting one, repaints it as ARGB
 * and passes it with the reference to difference. The share that comes back decides the verdict
 * text, and a non-empty verdict also saves the new image.
 */
#include "testing/page_host/snapshot_check.hpp"

#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>

namespace lk::testing {

namespace {

// Runs the default main context until the callback has filled in `pending`, which lives on this
// stack frame. The caller owns the returned surface; null means the capture failed.
cairo_surface_t* snapshot(WebKitWebView* view) {
  struct Pending {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } pending;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        GError* err = nullptr;
        p->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &err);
        if (err) {
          std::cerr << "snapshot: " << err->message << "\n";
          g_error_free(err);
        }
        // Set on failure too, so an error ends the wait at once with a null surface instead of
        // using up the 20 seconds.
        p->done = true;
      },
      &pending);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pending.done) {
    if (std::chrono::steady_clock::now() > until) {
      // The callback still points at `pending`; nothing more can run safely.
      std::cerr << "snapshot: the snapshot did not arrive\n";
      std::_Exit(1);
    }
    // The iteration does not block, so the deadline is checked even when no event comes; the 1 ms
    // sleep keeps an idle loop from spinning.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return pending.surface;
}

// The share of pixels that differ (see the header); nullopt when the sizes differ.
std::optional<double> difference(cairo_surface_t* a, cairo_surface_t* b) {
  cairo_surface_flush(a);
  cairo_surface_flush(b);
  const int w = cairo_image_surface_get_width(a);
  const int h = cairo_image_surface_get_height(a);
  if (w != cairo_image_surface_get_width(b) || h != cairo_image_surface_get_height(b)) return std::nullopt;
  // Rows can be padded, and differently in each image, so each is indexed with its own stride
  // rather than w * 4.
  const int sa = cairo_image_surface_get_stride(a);
  const int sb = cairo_image_surface_get_stride(b);
  const unsigned char* da = cairo_image_surface_get_data(a);
  const unsigned char* db = cairo_image_surface_get_data(b);
  long differing = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 4; ++c) {
        // Channel values 200 and 240 still match, 200 and 241 do not. The break counts a pixel
        // once, however many of its channels differ.
        if (std::abs(int(da[y * sa + x * 4 + c]) - int(db[y * sb + x * 4 + c])) > 40) {
          ++differing;
          break;
        }
      }
    }
  }
  // At 480 x 720 there are 345600 pixels: 34 differing give 0.0000984, under the caller's 0.0001,
  // and 35 give 0.000101, over it.
  return double(differing) / (double(w) * h);
}

}  // namespace

std::filesystem::path page_shots_dir() { return std::filesystem::path(LK_PAGE_HOST_DIR) / "shots"; }

std::string check_snapshot(WebKitWebView* view, const std::string& name, const std::filesystem::path& artefact_dir) {
  cairo_surface_t* shot = snapshot(view);
  if (!shot) return "no snapshot";
  // The snapshot may come back in another format; draw it onto a plain ARGB image.
  const int w = cairo_image_surface_get_width(shot);
  const int h = cairo_image_surface_get_height(shot);
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(image);
  cairo_set_source_surface(cr, shot, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(shot);

  const std::filesystem::path reference = page_shots_dir() / (name + ".png");
  const std::filesystem::path artefact = artefact_dir / (name + ".png");
  std::string verdict;
  const char* update = std::getenv("LK_PAGE_SHOTS_UPDATE");
  // Only the exact value "1" counts. The verdict stays empty on this branch, so a run that renews
  // references reports a match.
  if (update && std::string(update) == "1") {
    std::filesystem::create_directories(page_shots_dir());
    cairo_surface_write_to_png(image, reference.c_str());
  } else if (!std::filesystem::exists(reference)) {
    verdict = "no reference " + reference.string();
  } else {
    cairo_surface_t* ref = cairo_image_surface_create_from_png(reference.c_str());
    auto diff = difference(image, ref);
    cairo_surface_destroy(ref);
    if (!diff) {
      verdict = "size differs from " + reference.string();
    } else if (*diff > 0.0001) {
      verdict = "differs from " + reference.string() + " in " + std::to_string(*diff * 100) + " % of pixels";
    }
  }
  if (!verdict.empty()) {
    std::filesystem::create_directories(artefact_dir);
    cairo_surface_write_to_png(image, artefact.c_str());
    verdict += " (new snapshot: " + artefact.string() + ")";
  }
  cairo_surface_destroy(image);
  return verdict;
}

}  // namespace lk::testing
