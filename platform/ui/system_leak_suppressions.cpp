// Linked into every program that paints with this layer, shipped or test.
// Font fallback (typographic glyphs such as "−∞" and "…") makes the system's
// font configuration library cache pattern records for the life of the
// process, and Qt's X11 platform keeps a session-bus connection; the
// application that loaded them is never destroyed on purpose (see
// ensureApplication), so what these system libraries hold at exit is not a
// leak of ours. Only a leak-checking build reads it. (Visible so the leak
// checker finds it in the executable.)
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}
