// fontconfig and JavaScriptCore keep process-wide caches that they never free.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\n";
}
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
