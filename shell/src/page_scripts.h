#pragma once
// The scripts the shell puts into pages, and the console markers they answer with.
namespace velmora::shell {

// Runs at the start of every document of every frame, in the bridge's own world (BRIDGE_WORLD):
// the key bridge (Escape, and Space outside text fields, close the content outside the
// dashboard through POST /api/kiosk/exit; frames hand those keys and "+", "=", "-" to the top
// window as "vq-key" messages; the arrows reach the element contentFrame), the context-menu
// rule with its edit menu, and the viewport reports. Called as KEY_BRIDGE("window").
extern const char* const KEY_BRIDGE;
// Runs at the start of every document of every frame, in the page's own world: device and
// permission requests fail at once and are reported through GUARD_BINDING. Called as
// PAGE_GUARD("<token>", refusing, refusals): the token each report carries back; `refusals` is
// shellctl::prompt_refusal_script(), which it runs with its report and `refusing` (kiosk and
// offscreen: what would raise a dialog of the browser's own is refused and reported too).
extern const char* const PAGE_GUARD;
// After every load end, in the main frame: whether contentFrame offers nextPage/prevPage;
// focuses the frame; logs "__vq:caps pdf=1" or "pdf=0".
extern const char* const CAPABILITY_PROBE;
// After a main-frame load end until it has reported once: the WebGL renderer name after
// "__vq:gpu ".
extern const char* const RENDERER_PROBE;

inline constexpr const char* GPU_MARKER = "__vq:gpu ";
inline constexpr const char* CAPS_MARKER = "__vq:caps ";
// The binding through which the bridge reports (viewport, edit commands), and the world it
// exists in: the page's own scripts cannot reach it, so a page cannot forge a report.
inline constexpr const char* BRIDGE_BINDING = "__vqShell";
inline constexpr const char* BRIDGE_WORLD = "velmora-shell";
// The page guard's binding, in the page's own world; the guard takes it away from the page.
inline constexpr const char* GUARD_BINDING = "__vqGuard";

}  // namespace velmora::shell
