// Linked into test programs that paint with Qt. Font fallback (typographic
// glyphs such as "−∞" and "…") makes the system's font
// configuration library cache pattern records for the life of the process,
// and Qt's X11 platform keeps a session-bus connection; what these system
// libraries hold at exit is not a leak of ours. (Visible so the leak checker
// finds it in the executable.)
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}
